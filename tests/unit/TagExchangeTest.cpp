// The host's reads and writes of tag values and of the per-tag arrival queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ConfigFixture.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "driver/MQTTDriver.h"
#include "payload/InboundDecode.h"
#include "tags/TagQueues.h"

namespace
{

using cfgtest::options;

// Feeds payloads straight into session 0 with applyPayloadToSession and checks what the host then
// gets from readTag, writeTag and readTagBuffer. An arrival updates the tag's current record and
// also joins its queue, while a host write changes the record alone. Draining returns the queued
// entries, oldest first, or one copy of the current record when nothing is queued. Records,
// sessions and queues are global, so every test loads its own configuration first and sizes the
// queues after it.
bool sameData(const ExternTagData& a, const ExternTagData& b)
{
    // Exact comparison of the doubles is right here because both sides are copies of one record; a
    // NaN value would make even equal records differ.
    return a.value == b.value && a.quality == b.quality && a.timestamp == b.timestamp;
}

// std::to_string writes six decimals, so jsonV(5) gives {"v":5.000000}. Whole numbers come back
// exactly, which lets the tests compare values with ==.
std::string jsonV(double v) { return "{\"v\":" + std::to_string(v) + "}"; }

class TagExchangeTest : public cfgtest::ConfigFixture
{
protected:
    void TearDown() override
    {
        // The queues outlive the fixture object, so they are dropped here to keep arrivals of one
        // test out of the next.
        replaceTagQueues(0);
        ConfigFixture::TearDown();
    }

    // Loads sessions and tags at info level and sizes the queues as a start
    // of the driver does.
    void load(
        const std::string& sessions, const std::string& tags, const std::string& drv = "<Drv DefaultQuality=\"64\"/>")
    {
        loadXml(options(drv + "<BrokerList/><SessionList>" + sessions + "</SessionList><Tags>" + tags + "</Tags>"));
        // Has to follow loadXml, because tagCount() counts the tags of the configuration just
        // loaded.
        replaceTagQueues(tagCount());
    }

    // One subscribing session "S" with `extra` attributes and tags v (index
    // 0, Init 3) and w (index 1, Init 4).
    void loadSub(const std::string& extra = "")
    {
        // The two Init values differ, so a test that touched the wrong tag would show it. `extra`
        // lands inside the Session element, which is how the queue tests pass MaxQueueSize.
        load("<Session Name=\"S\" Direction=\"SUB\" " + extra + "/>",
            R"(<Tag Name="v" Session="S" JSONPath="v" Init="3"/><Tag Name="w" Session="S" JSONPath="w" Init="4"/>)");
    }

    static void arrive(const std::string& payload)
    {
        // Runs the decode on the calling thread, so record and queue are up to date on return. The
        // log text is captured and dropped.
        testsupport::captureStderr([&] { applyPayloadToSession(0, payload.data(), static_cast<int>(payload.size())); });
    }

    // Goes round the driver and its index check, so it can also look at a record past the loaded
    // tags.
    static ExternTagData current(int k) { return loadTagData(g_mqttTagArr[k]); }

    // The result of readTagBuffer is the number of entries delivered, or -1 on refusal. A result
    // of 1 is ambiguous: it can be one queued arrival or the copy of the current record.
    std::vector<ExternTagData> drain(int k, int expectedResult)
    {
        std::vector<ExternTagData> out;
        EXPECT_EQ(driver_.readTagBuffer(k, out), expectedResult);
        return out;
    }

    MQTT_Driver driver_;
};

TEST_F(TagExchangeTest, ReadTagCopiesTheCurrentRecord)
{
    loadSub();
    // None of these three fields matches what the loaded tags hold, so any write to `out` on a
    // refused read would be noticed.
    const ExternTagData sentinel { -7, 0x11, 77 };
    // One below the range, the first index after the two loaded tags, and the limit kMaxTags.
    for (int index : { -1, tagCount(), kMaxTags }) {
        SCOPED_TRACE(index);
        ExternTagData out = sentinel;
        EXPECT_EQ(driver_.readTag(index, &out), -1);
        EXPECT_TRUE(sameData(out, sentinel));
    }
    EXPECT_EQ(driver_.readTag(0, nullptr), -1);

    // Two arrivals make the current record (5) differ from the oldest queued entry (1), so a read
    // served from the queue would fail.
    arrive(R"({"v":1,"w":2})");
    arrive(R"({"v":5,"w":2})");
    ExternTagData out = sentinel;
    EXPECT_EQ(driver_.readTag(0, &out), 0);
    EXPECT_TRUE(sameData(out, current(0)));
    EXPECT_EQ(out.value, 5);
    // Reading the current value leaves the arrivals queued.
    EXPECT_EQ(drain(0, 2).size(), 2u);
}

TEST_F(TagExchangeTest, WriteTagStoresValueWithQualityZeroAndItsOwnTime)
{
    loadSub();
    struct Case {
        double value;
        uint8_t quality;
        int64_t timestamp;
    };
    // The qualities are all nonzero and the timestamps lie far from the present, so a field copied
    // from the input could not pass for quality 0 or for a time between `before` and `after`.
    const std::vector<Case> cases = { { 7.25, 192, 5 }, { -1, 0x40, INT64_MAX }, { 0, 0x80, -1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ExternTagData in { c.value, c.quality, c.timestamp };
        const int64_t before = mqttGetTime();
        EXPECT_EQ(driver_.writeTag(0, &in), 0);
        const int64_t after = mqttGetTime();
        ExternTagData out {};
        ASSERT_EQ(driver_.readTag(0, &out), 0);
        EXPECT_EQ(out.value, c.value);
        EXPECT_EQ(out.quality, 0);
        EXPECT_GE(out.timestamp, before);
        EXPECT_LE(out.timestamp, after);
        // The host must not get its own write back as an arrival.
        EXPECT_TRUE(g_tagBuffers[0].empty());
        EXPECT_EQ(loadLastValue(g_mqttTagArr[0]), 3); // only arrivals move it
    }
}

TEST_F(TagExchangeTest, RefusedWritesStoreNothing)
{
    loadSub();
    // Snapshots of both records, compared field by field after all refusals, so that a changed
    // quality or timestamp counts as well as a changed value.
    const ExternTagData v = current(0);
    const ExternTagData w = current(1);
    ExternTagData in { 99, 0, 0 };
    const std::vector<ExternTagData> one = { in };
    EXPECT_EQ(driver_.writeTag(0, nullptr), -1);
    for (int index : { -1, tagCount(), kMaxTags }) {
        SCOPED_TRACE(index);
        EXPECT_EQ(driver_.writeTag(index, &in), -1);
        EXPECT_EQ(driver_.writeTagBuffer(index, one), -1);
    }
    // An empty vector has no first entry to store, so it is refused even for a valid index.
    EXPECT_EQ(driver_.writeTagBuffer(0, {}), -1);
    EXPECT_TRUE(sameData(current(0), v));
    EXPECT_TRUE(sameData(current(1), w));
    // Index 2 equals tagCount(), so this would hold 99 if one of the refused writes had gone
    // through.
    EXPECT_EQ(current(2).value, 0); // the first unused record
}

TEST_F(TagExchangeTest, WriteTagBufferUsesTheFirstEntryOnly)
{
    loadSub();
    // Each entry has its own value: a result of 3.5 would mean the last one won, 2.5 the middle
    // one.
    const std::vector<ExternTagData> in = { { 1.5, 192, 5 }, { 2.5, 0, 6 }, { 3.5, 0, 7 } };
    const int64_t before = mqttGetTime();
    EXPECT_EQ(driver_.writeTagBuffer(1, in), 0);
    const int64_t after = mqttGetTime();
    const ExternTagData d = current(1);
    EXPECT_EQ(d.value, 1.5);
    EXPECT_EQ(d.quality, 0);
    EXPECT_GE(d.timestamp, before);
    EXPECT_LE(d.timestamp, after);
    EXPECT_TRUE(g_tagBuffers[1].empty());
    EXPECT_EQ(current(0).value, 3);
}

TEST_F(TagExchangeTest, EmptyQueueGivesTheCurrentRecord)
{
    loadSub();
    struct Step {
        const char* what;
        // A plain function pointer takes only lambdas without captures. That is why the last step
        // drains through a temporary MQTT_Driver instead of driver_; both work on the same global
        // queues.
        void (*act)();
        int quality;
    };
    // The steps build on each other and must stay in this order. The quality goes from the
    // configured default 64 to 0xC0 once a payload lacks the tag, and to 0x40 when the session is
    // marked after a fresh value.
    const std::vector<Step> steps = {
        { "as loaded", [] {}, 64 },
        { "not in payload", [] { arrive(R"({"x":1})"); }, 0xC0 },
        { "fresh then lost",
            [] {
                // The arrival has to be taken first, otherwise the drains below would return the
                // queued 8 with its own quality instead of the current record.
                arrive(R"({"v":8})");
                std::vector<ExternTagData> taken;
                MQTT_Driver().readTagBuffer(0, taken);
                markSessionNotTopical(0);
            },
            0x40 },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        ExternTagData now {};
        ASSERT_EQ(driver_.readTag(0, &now), 0);
        EXPECT_EQ(now.quality, s.quality);
        // The second call shows that handing out the current record does not use it up.
        for (int call = 0; call < 2; ++call) {
            const std::vector<ExternTagData> out = drain(0, 1);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(sameData(out[0], now));
        }
    }
}

TEST_F(TagExchangeTest, ReadTagBufferRefusalsEmptyTheVector)
{
    loadSub();
    // This arrival goes into queues that the next line replaces, so it must not show up in the
    // final count.
    arrive(R"({"v":1,"w":2})");
    replaceTagQueues(1); // the second tag is loaded but has no queue yet
    // v has a queue and gets one entry; w has none, and its value must be passed over without
    // disturbing v.
    arrive(R"({"v":1,"w":2})");
    for (int index : { -1, 1, tagCount(), kMaxTags }) {
        SCOPED_TRACE(index);
        // Filled beforehand, so that an empty vector afterwards proves the refusal cleared it.
        std::vector<ExternTagData> out(3, ExternTagData { 1, 0, 1 });
        EXPECT_EQ(driver_.readTagBuffer(index, out), -1);
        EXPECT_TRUE(out.empty());
    }
    std::vector<ExternTagData> out(3, ExternTagData { 1, 0, 1 });
    EXPECT_EQ(driver_.readTagBuffer(0, out), 1);
    EXPECT_EQ(out.size(), 1u); // the arrival, not the stale entries
}

TEST_F(TagExchangeTest, QueueBound)
{
    struct Case {
        const char* attr; // MaxQueueSize attribute of the session, or none
        int messages;
        int kept;
    };
    // A full queue drops its oldest entry: with a bound of 3, messages 1 to 5 leave 3, 4 and 5.
    // Zero and negative bounds mean no limit, and without the attribute 1000 entries are kept, so
    // 1005 messages leave 6 to 1005.
    const std::vector<Case> cases = {
        { "MaxQueueSize=\"3\"", 5, 3 },
        { "MaxQueueSize=\"1\"", 4, 1 },
        { "MaxQueueSize=\"5\"", 5, 5 },
        { "MaxQueueSize=\"0\"", 2000, 2000 },
        { "MaxQueueSize=\"-1\"", 50, 50 },
        { "", 1005, 1000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + " messages " + std::to_string(c.messages));
        // All cases share one test body, so the globals of the previous case are cleared here
        // rather than by the fixture.
        cfgtest::resetDriverGlobals();
        loadSub(c.attr);
        std::vector<int64_t> before, after;
        testsupport::captureStderr([&] {
            for (int i = 1; i <= c.messages; ++i) {
                // Message i is bracketed by before[i - 1] and after[i - 1], which later ties each
                // kept entry to the time of its own arrival, not to that of the drain.
                before.push_back(mqttGetTime());
                const std::string p = jsonV(i);
                applyPayloadToSession(0, p.data(), static_cast<int>(p.size()));
                after.push_back(mqttGetTime());
            }
        });
        const std::vector<ExternTagData> out = drain(0, c.kept);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.kept));
        for (int j = 0; j < c.kept; ++j) {
            // With 5 messages and 3 kept, j = 0 gives message 2, whose value is 3.
            const int message = c.messages - c.kept + j; // zero-based
            SCOPED_TRACE(j);
            ASSERT_EQ(out[j].value, message + 1);
            ASSERT_EQ(out[j].quality, 0);
            ASSERT_GE(out[j].timestamp, before[message]);
            ASSERT_LE(out[j].timestamp, after[message]);
            if (j > 0) {
                ASSERT_GE(out[j].timestamp, out[j - 1].timestamp);
            }
        }
        // The queue is now empty, so this returns the current record, which carries the last
        // message whatever the bound dropped.
        const std::vector<ExternTagData> again = drain(0, 1);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(sameData(again[0], current(0)));
        EXPECT_EQ(again[0].value, c.messages);
        // The other tag was missing from every message and queued nothing.
        EXPECT_EQ(drain(1, 1).at(0).value, 4);
    }
}

// A tag whose queue was taken long keeps room for a backlog like it, up to
// 4096 entries, so the next backlog fills it without growing again; values
// and order stay those of the bound.
TEST_F(TagExchangeTest, ATakenQueueKeepsRoomForItsBacklog)
{
    struct Case {
        const char* attr;
        int messages;
        size_t room; // the tag's queue storage after the take
    };
    // The room is the power of two that holds the entries kept: 100 need 128, 300 need 512, 1000
    // need 1024. The last case stops at 4096 although 10000 entries were taken.
    const std::vector<Case> cases = {
        { "MaxQueueSize=\"0\"", 100, 128 }, // copied out: the storage stays
        { "MaxQueueSize=\"0\"", 300, 512 },
        { "", 1005, 1024 },
        { "MaxQueueSize=\"0\"", 10000, 4096 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.messages) + " " + c.attr);
        cfgtest::resetDriverGlobals();
        loadSub(c.attr);
        int next = 1;
        // The second round starts with the storage left by the first and must end with the same
        // capacity.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const int first = next;
            testsupport::captureStderr([&] {
                for (int i = 0; i < c.messages; ++i, ++next) {
                    const std::string p = jsonV(next);
                    applyPayloadToSession(0, p.data(), static_cast<int>(p.size()));
                }
            });
            // An empty attribute text stands for the default bound of 1000; the other cases are
            // unbounded.
            const int kept = std::min(c.messages, c.attr[0] == '\0' ? 1000 : c.messages);
            const std::vector<ExternTagData> out = drain(0, kept);
            ASSERT_EQ(out.size(), static_cast<size_t>(kept));
            // For 1005 messages the first round yields 6 to 1005; the second starts at 1006 and
            // yields 1011 to 2010.
            EXPECT_EQ(out.front().value, first + c.messages - kept);
            EXPECT_EQ(out.back().value, next - 1);
            EXPECT_TRUE(g_tagBuffers[0].empty());
            EXPECT_EQ(g_tagBuffers[0].capacity(), c.room);
        }
    }
}

TEST_F(TagExchangeTest, HostWriteDoesNotEnterTheQueue)
{
    loadSub();
    arrive(R"({"v":1})");
    arrive(R"({"v":2})");
    ExternTagData in { 99, 0, 0 };
    ASSERT_EQ(driver_.writeTag(0, &in), 0);
    ExternTagData now {};
    ASSERT_EQ(driver_.readTag(0, &now), 0);
    EXPECT_EQ(now.value, 99);

    // The arrivals come out unchanged although the write came later; 99 appears only once the
    // queue is empty.
    const std::vector<ExternTagData> out = drain(0, 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].value, 1);
    EXPECT_EQ(out[1].value, 2);
    const std::vector<ExternTagData> again = drain(0, 1);
    EXPECT_EQ(again.at(0).value, 99);

    // On a subscribing session the next arrival overwrites the write.
    arrive(R"({"v":3})");
    ASSERT_EQ(driver_.readTag(0, &now), 0);
    EXPECT_EQ(now.value, 3);
}

TEST_F(TagExchangeTest, WritesWithoutAConnectionOnlyStore)
{
    // The broker list is empty and the sessions name no broker, so nothing can be sent. Both
    // publish modes are covered, and tag o names a session that does not exist, which leaves its
    // sessionIndex at -1.
    load(R"(<Session Name="P" Direction="PUB" PublishMode="0" Topic="out"/>)"
         R"(<Session Name="Q" Direction="PUB" PublishMode="1" Topic="out"/>)",
        R"(<Tag Name="p" Session="P" JSONPath="p" Init="1"/><Tag Name="q" Session="Q" JSONPath="q" Init="1"/>)"
        R"(<Tag Name="o" Session="nowhere" JSONPath="o" Init="1"/>)");
    ASSERT_EQ(g_mqttTagArr[2].sessionIndex, -1);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ExternTagData in { 42, 0, 0 };
        const std::string log = testsupport::captureStderr([&] { EXPECT_EQ(driver_.writeTag(k, &in), 0); });
        EXPECT_EQ(log, "");
        EXPECT_EQ(current(k).value, 42);
        EXPECT_EQ(current(k).quality, 0);
        // Nothing was published, so the value counts as not yet sent.
        EXPECT_EQ(loadLastValue(g_mqttTagArr[k]), 1);
    }
    EXPECT_EQ(g_sessions[0].publishCount.load(), 0u);
    EXPECT_EQ(g_sessions[1].publishCount.load(), 0u);
}

TEST_F(TagExchangeTest, ReplacedQueuesDropOldArrivals)
{
    loadSub();
    arrive(R"({"v":1})");
    arrive(R"({"v":2})");
    replaceTagQueues(tagCount());
    const std::vector<ExternTagData> out = drain(0, 1);
    // Replacing the queues leaves the records alone, so the one entry is the current record with
    // value 2.
    EXPECT_TRUE(sameData(out.at(0), current(0)));
}

TEST_F(TagExchangeTest, ConcurrentDrainsDeliverEveryArrivalOnce)
{
    // Without a limit no arrival can be dropped when the consumer falls behind, so a missing value
    // means a lost one.
    loadSub("MaxQueueSize=\"0\"");
    constexpr int kMessages = 5000;
    // Drains before the first arrival repeat this value.
    arrive(jsonV(0));
    drain(0, 1);
    std::atomic<bool> done { false };
    // GoogleTest allows one stderr capture at a time, so a single one spans the producer's whole
    // run.
    testing::internal::CaptureStderr();
    std::thread producer([&] {
        for (int i = 1; i <= kMessages; ++i) {
            const std::string p = jsonV(i);
            applyPayloadToSession(0, p.data(), static_cast<int>(p.size()));
        }
        done.store(true);
    });
    // A drain of an empty queue gives a copy of the current value, which may
    // already be ahead of arrivals still queued; only drains of two or more
    // entries are certainly queued entries.
    std::vector<int> seen(kMessages + 1, 0);
    std::vector<int> inBatches(kMessages + 1, 0);
    int gaps = 0;
    std::vector<ExternTagData> out;
    auto takeAll = [&] {
        driver_.readTagBuffer(0, out);
        for (size_t i = 0; i < out.size(); ++i) {
            const int v = static_cast<int>(out[i].value);
            ++seen.at(v);
            if (out.size() > 1)
                ++inBatches.at(v);
            // Inside one batch the values must rise by exactly 1; a step of another size means a
            // lost or reordered entry.
            if (i > 0 && out[i].value != out[i - 1].value + 1)
                ++gaps;
        }
    };
    while (!done.load())
        takeAll();
    producer.join();
    // Arrivals queued between the last drain and the setting of `done` are still waiting, so one
    // more drain after the join is needed.
    takeAll();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gaps, 0);
    for (int v = 1; v <= kMessages; ++v) {
        ASSERT_GE(seen[v], 1) << "arrival " << v << " never delivered";
        // `seen` may exceed 1 because drains of an empty queue repeat the current value, so the
        // upper limit is tested on batches only.
        ASSERT_LE(inBatches[v], 1) << "arrival " << v << " delivered twice";
    }
}

} // namespace
