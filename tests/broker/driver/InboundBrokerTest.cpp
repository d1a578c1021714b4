// Messages published to a real broker, decoded into the tags of the driver's
// subscribing sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// Runs the driver against a live mosquitto broker and checks what a published payload does to a
// session's tags: value, quality byte, queued arrivals, log lines and counters. Each case
// configures the driver through startSubs, which waits for the broker's SUBACKs, then publishes
// with feeder_ and waits for a late effect of the message before reading the rest. That order
// matters: a plain message published before the subscription exists never reaches the session.
// Reading a tag's queue with drain empties it, whereas tag leaves it alone. Sessions and tags are
// addressed by index, in the order of their XML elements.
const std::string kDebugDrv = "<Drv LogLevel=\"2\"/>";

// Must match the driver's warning word for word, since tests both wait for this text and count it.
std::string notFound(const std::string& path, const std::string& tag)
{
    return "Locator '" + path + "' not found in payload for tag '" + tag + "'";
}

// The name doubles as the client id that the broker log shows, which is what waitSubscribed
// searches for. `extra` is pasted in as raw attributes; without a PayloadType the session decodes
// JSON.
std::string sub(const std::string& name, const std::string& topic, const std::string& extra = "")
{
    return "<Session Name=\"" + name + "\" Direction=\"SUB\" Broker=\"B\" Topic=\"" + topic + "\" " + extra + "/>";
}

std::string jsonV(int v) { return "{\"v\":" + std::to_string(v) + "}"; }

class InboundBroker : public DriverFixture
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs without a
        // broker and a connected publisher.
        ASSERT_TRUE(broker_.isRunning()) << broker_.lastError();
        ASSERT_TRUE(feeder_.connect(broker_.uri(), "feeder")) << feeder_.lastError();
    }

    // Starts the driver and waits until the broker has acknowledged a
    // subscription of each client in `subscribers` (the session names).
    void startSubs(const std::string& sessions, const std::string& tags, int tagCount,
        const std::vector<std::string>& subscribers, const std::string& drv = kDebugDrv)
    {
        // The only broker is named "B", the name that sub() writes into each session.
        startDriver("<Options>" + drv + "<BrokerList>" + brokerXml("B", broker_.port()) + "</BrokerList><SessionList>"
                + sessions + "</SessionList><Tags>" + tags + "</Tags></Options>",
            tagCount);
        for (const std::string& id : subscribers)
            ASSERT_TRUE(waitSubscribed(id, 1)) << id << "\n" << broker_.logText();
    }

    size_t brokerLogCount(const std::string& needle) const
    {
        const std::string t = broker_.logText();
        size_t n = 0;
        // Resumes the search behind each hit, so overlapping matches are not counted.
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size()))
            ++n;
        return n;
    }

    // Counts over the broker's whole log, so after a reconnect the caller asks for 2, not 1. The
    // newline in the searched text ends the client id; without it, waiting for "s" would also
    // accept a client whose id merely begins with "s".
    bool waitSubscribed(const std::string& clientId, size_t times)
    {
        return waitUntil([&] { return brokerLogCount("Sending SUBACK to " + clientId + "\n") >= times; }, 5s);
    }

    void send(const std::string& topic, const std::string& payload)
    {
        ASSERT_TRUE(feeder_.publish(topic, payload, 1)) << feeder_.lastError();
    }

    // Reads the current value without touching the queue. The check is non-fatal because the
    // function returns a value; a failed read yields the zeroed struct.
    ExternTagData tag(int k)
    {
        ExternTagData d {};
        EXPECT_EQ(driver_.readTag(k, &d), 0);
        return d;
    }

    // Takes everything queued for the tag. With an empty queue the driver answers one entry
    // holding the current value, so a size of 1 alone does not prove that a message arrived.
    std::vector<ExternTagData> drain(int k)
    {
        std::vector<ExternTagData> out;
        driver_.readTagBuffer(k, out);
        return out;
    }

    // Compares doubles exactly, which works because the awaited values, such as 17.5, have an
    // exact binary form.
    bool waitTag(int k, double value, uint8_t quality)
    {
        return waitUntil([&] { return tag(k).value == value && tag(k).quality == quality; }, 5s);
    }

    // Members are destroyed in reverse order, so the feeder goes before the broker it is connected
    // to.
    MosquittoBroker broker_;
    TestClient feeder_;
};

TEST_F(InboundBroker, JsonValuesByPath)
{
    // Covers a nested path, a path with the "$." prefix, a top-level key and a key absent from the
    // payload. The absent one stands last so that its warning can serve as the end marker.
    startSubs(sub("s", "in/s", "PayloadType=\"JSON\""),
        R"(<Tag Name="n" Session="s" JSONPath="a.b"/>)"
        R"(<Tag Name="q" Session="s" JSONPath="$.q"/>)"
        R"(<Tag Name="r" Session="s" JSONPath="r" Init="5"/>)"
        R"(<Tag Name="m" Session="s" JSONPath="m" Init="9"/>)",
        4, { "s" });
    const std::string payload = R"({"a":{"b":7},"q":"21.5","r":-2})";
    send("in/s", payload);
    // Tags are decoded in table order: the last one's warning ends the message.
    ASSERT_TRUE(log_->waitFor(notFound("m", "m"), 5s));
    struct Row {
        int index;
        double value;
        const char* changeLine;
    };
    // The old value in a change line is the tag's Init, or 0 without one: r starts at 5 and
    // receives -2, giving "changed 5 -> -2". The quoted "21.5" shows that a numeric string is
    // decoded as a number.
    const std::vector<Row> rows = {
        { 0, 7, "[TAG] n (path=a.b) changed 0 -> 7" },
        { 1, 21.5, "[TAG] q (path=$.q) changed 0 -> 21.5" },
        { 2, -2, "[TAG] r (path=r) changed 5 -> -2" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.changeLine);
        EXPECT_EQ(tag(r.index).value, r.value);
        EXPECT_EQ(tag(r.index).quality, 0);
        EXPECT_EQ(log_->count(r.changeLine), 1u);
        const std::vector<ExternTagData> queued = drain(r.index);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].value, r.value);
        EXPECT_EQ(queued[0].quality, 0);
    }
    // A path that is not found leaves the value at its Init and sets quality 0x80.
    EXPECT_EQ(tag(3).value, 9);
    EXPECT_EQ(tag(3).quality, 0x80);
    EXPECT_EQ(log_->count("[Session s] message on 'in/s' (" + std::to_string(payload.size()) + " bytes)"), 1u);

    // The same message again: queued again, no change to log, and the
    // not-found warning not again within its interval. A drain answers the
    // current value even when nothing arrived, so the wait is for the
    // second message's decode to end: its tally of paths not found comes
    // last.
    send("in/s", payload);
    ASSERT_TRUE(waitUntil([&] { return countOf(g_sessions[0].counters.pathsNotFound) == 2; }, 5s));
    EXPECT_EQ(drain(2).size(), 1u);
    EXPECT_EQ(drain(0).size(), 1u);
    EXPECT_EQ(log_->count(notFound("m", "m")), 1u);
    // The trailing space ends the tag name, so the count covers any change line of n, whatever its
    // values. The repeated 7 must not add a second one.
    EXPECT_EQ(log_->count("[TAG] n "), 1u);
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 2u);
    EXPECT_EQ(g_sessions[0].subscribeCount.load(), 1u);
}

TEST_F(InboundBroker, BinarySlices)
{
    // The name is also used as the JSONPath, so each not-found warning can be traced to its row.
    struct Row {
        const char* name;
        int offset;
        int length;
        bool found;
        double value;
    };
    // Slices are read as unsigned little-endian integers: offset 2, length 2 covers 34 12, which
    // is 0x1234 = 4660. The bytes 00 00 80 3F give 0x3F800000 = 1065353216, not the float 1.0. Of
    // a length of 10 only the first eight bytes count. The last three rows must fail: 19 + 2
    // passes the end of the 20 bytes, the offset is negative, or the length is zero.
    const std::vector<Row> rows = {
        { "word", 2, 2, true, 4660 },
        { "ffff", 4, 2, true, 65535 },
        { "float", 6, 4, true, 1065353216 },
        { "eight", 10, 10, true, static_cast<double>(0x0807060504030201ULL) },
        { "out", 19, 2, false, 0 },
        { "neg", -1, 1, false, 0 },
        { "zero", 0, 0, false, 0 },
    };
    std::string tags;
    for (const Row& r : rows)
        tags += std::string("<Tag Name=\"") + r.name + "\" Session=\"s\" JSONPath=\"" + r.name
            + "\" Init=\"3\" ByteOffset=\"" + std::to_string(r.offset) + "\" Length=\"" + std::to_string(r.length)
            + "\"/>";
    startSubs(sub("s", "in/s", "PayloadType=\"BINARY\""), tags, static_cast<int>(rows.size()), { "s" });

    const unsigned char bytes[]
        = { 0x00, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    // The length is passed explicitly because the payload starts with a zero byte, where a C
    // string would end.
    send("in/s", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
    ASSERT_TRUE(log_->waitFor(notFound("zero", "zero"), 5s));
    // The warning alone does not show that the last tag's quality has been written, so the mark is
    // awaited as well.
    ASSERT_TRUE(waitUntil([&] { return tag(6).quality == 0x80; }, 2s));
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row& r = rows[k];
        SCOPED_TRACE(r.name);
        const std::vector<ExternTagData> out = drain(static_cast<int>(k));
        ASSERT_EQ(out.size(), 1u);
        if (r.found) {
            EXPECT_EQ(out[0].value, r.value);
            EXPECT_EQ(out[0].quality, 0);
        } else {
            EXPECT_EQ(out[0].value, 3); // the current value, nothing was queued
            EXPECT_EQ(out[0].quality, 0x80);
            EXPECT_EQ(log_->count(notFound(r.name, r.name)), 1u);
        }
    }
}

TEST_F(InboundBroker, RawGivesEveryTagTheWholePayload)
{
    // The paths differ, and r2 has none, to show that RAW ignores them when it picks the value.
    startSubs(sub("s", "in/s", "PayloadType=\"RAW\""),
        R"(<Tag Name="r1" Session="s" JSONPath="a"/><Tag Name="r2" Session="s"/>)"
        R"(<Tag Name="r3" Session="s" JSONPath="c"/>)",
        3, { "s" });
    // The trailing newline must not keep the text from being read as a number.
    send("in/s", "17.5\n");
    ASSERT_TRUE(waitTag(2, 17.5, 0));
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(tag(k).value, 17.5);
        EXPECT_EQ(tag(k).quality, 0);
    }
    // Text that is no number counts as not found: each tag keeps 17.5, turns to quality 0x80 and
    // queues nothing. The warning for r2 quotes an empty path.
    send("in/s", "abc");
    ASSERT_TRUE(waitTag(2, 17.5, 0x80));
    const char* names[] = { "r1", "r2", "r3" };
    const char* paths[] = { "a", "", "c" };
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(tag(k).value, 17.5);
        EXPECT_EQ(tag(k).quality, 0x80);
        EXPECT_EQ(log_->count(notFound(paths[k], names[k])), 1u);
        EXPECT_EQ(drain(k).size(), 1u); // the first message only
    }
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 2u);
}

TEST_F(InboundBroker, LostConnectionMarksTagsUntilTheNextMessage)
{
    startSubs(sub("s", "in/s"),
        R"(<Tag Name="v" Session="s" JSONPath="v"/><Tag Name="w" Session="s" JSONPath="w" Init="4"/>)", 2, { "s" });
    send("in/s", jsonV(1));
    // The payload has no "w", so w keeps its Init 4 with 0x80. It is decoded after v, so v is
    // settled once this holds.
    ASSERT_TRUE(waitTag(1, 4, 0x80));
    const ExternTagData v = tag(0);
    ASSERT_EQ(v.value, 1);

    broker_.stop();
    ASSERT_TRUE(log_->waitFor("[Session s] connection lost", 5s));
    // The loss adds bit 0x40 to the quality already there: v goes from 0 to 0x40, w from 0x80 to
    // 0xC0. Value and timestamp stay as they were.
    ASSERT_TRUE(waitUntil([&] { return (tag(0).quality & 0x40) && (tag(1).quality & 0x40); }, 2s));
    EXPECT_EQ(tag(0).quality, 0x40);
    EXPECT_EQ(tag(1).quality, 0xC0);
    EXPECT_EQ(tag(0).value, 1);
    EXPECT_EQ(tag(0).timestamp, v.timestamp);
    EXPECT_EQ(tag(1).value, 4);
    EXPECT_EQ(g_sessions[0].lostCount.load(), 1u);

    ASSERT_TRUE(broker_.restart()) << broker_.lastError();
    // The log still holds the first connection's line, so the wait is for a second occurrence.
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s, 2));
    ASSERT_TRUE(waitSubscribed("s", 2)) << broker_.logText();
    // The feeder lost its connection with the broker too and has to connect again before it can
    // publish.
    ASSERT_TRUE(feeder_.connect(broker_.uri(), "feeder")) << feeder_.lastError();
    send("in/s", R"({"v":2,"w":3})");
    ASSERT_TRUE(waitTag(1, 3, 0));
    EXPECT_EQ(tag(0).value, 2);
    EXPECT_EQ(tag(0).quality, 0);
    // The arrivals of both connections, never the marks.
    const std::vector<ExternTagData> queued = drain(0);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].value, 1);
    EXPECT_EQ(queued[0].quality, 0);
    EXPECT_EQ(queued[1].value, 2);
    EXPECT_EQ(g_sessions[0].subscribeCount.load(), 2u);
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 2u);
}

TEST_F(InboundBroker, QueueBoundPerSession)
{
    constexpr int kUnbounded = 300;
    // A MaxQueueSize of 3 keeps the newest three arrivals, while 0 sets no bound.
    startSubs(sub("a", "in/a", "MaxQueueSize=\"3\"") + sub("b", "in/b", "MaxQueueSize=\"0\""),
        R"(<Tag Name="ta" Session="a" JSONPath="v"/><Tag Name="tb" Session="b" JSONPath="v"/>)", 2, { "a", "b" },
        "<Drv LogLevel=\"1\"/>");
    for (int i = 1; i <= 5; ++i)
        send("in/a", jsonV(i));
    for (int i = 1; i <= kUnbounded; ++i)
        send("in/b", jsonV(i));
    ASSERT_TRUE(waitTag(0, 5, 0));
    ASSERT_TRUE(waitTag(1, kUnbounded, 0));

    const std::vector<ExternTagData> a = drain(0);
    ASSERT_EQ(a.size(), 3u);
    for (int j = 0; j < 3; ++j) {
        // Of the values 1 to 5, the first two were pushed out, leaving 3, 4, 5 in order of
        // arrival.
        EXPECT_EQ(a[j].value, 3 + j);
        EXPECT_EQ(a[j].quality, 0);
        if (j > 0) {
            EXPECT_GE(a[j].timestamp, a[j - 1].timestamp);
        }
    }
    const std::vector<ExternTagData> b = drain(1);
    ASSERT_EQ(b.size(), static_cast<size_t>(kUnbounded));
    for (int j = 0; j < kUnbounded; ++j)
        ASSERT_EQ(b[j].value, j + 1);
    const std::vector<ExternTagData> again = drain(0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].value, 5);
    // Messages whose values were dropped from the queue still count as received.
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 5u);
    EXPECT_EQ(g_sessions[1].receiveCount.load(), static_cast<uint64_t>(kUnbounded));
}

TEST_F(InboundBroker, RefusedSubscribeKeepsTheConnection)
{
    // MQTT allows QoS 0 to 2, so 3 makes the subscribe call fail before anything is sent, as the
    // broker log confirms at the end. Only c can be awaited here, because q never gets a SUBACK.
    startSubs(sub("q", "in/q", "QoS=\"3\"") + sub("c", "in/c"),
        R"(<Tag Name="tq" Session="q" JSONPath="v"/><Tag Name="tc" Session="c" JSONPath="v"/>)", 2, { "c" });
    ASSERT_TRUE(log_->waitFor("[Session q] subscribe('in/q') failed rc=-9", 5s));
    // Gives q a message it must miss; the value arriving at tc shows that the broker is
    // delivering.
    send("in/q", jsonV(1));
    send("in/c", jsonV(1));
    ASSERT_TRUE(waitTag(1, 1, 0));
    EXPECT_TRUE(g_sessions[0].connected.load());
    EXPECT_EQ(g_sessions[0].lostCount.load(), 0u);
    EXPECT_EQ(g_sessions[0].subscribeCount.load(), 0u);
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 0u);
    EXPECT_EQ(g_sessions[1].subscribeCount.load(), 1u);
    EXPECT_EQ(log_->count("[Session q] connection lost"), 0u);
    EXPECT_EQ(log_->count("[Session q] disconnected"), 0u);
    EXPECT_EQ(log_->count("[Session q] connected to broker"), 1u);
    EXPECT_EQ(brokerLogCount("Received SUBSCRIBE from q\n"), 0u);
}

TEST_F(InboundBroker, NoSubscriptionWithoutTopicOrExactDirection)
{
    // Session e has an empty topic and l spells its direction in lower case; c is the control that
    // does subscribe.
    startSubs(sub("e", "") + "<Session Name=\"l\" Direction=\"sub\" Broker=\"B\" Topic=\"in/l\"/>" + sub("c", "in/c"),
        R"(<Tag Name="te" Session="e" JSONPath="v"/><Tag Name="tl" Session="l" JSONPath="v"/>)"
        R"(<Tag Name="tc" Session="c" JSONPath="v"/>)",
        3, { "c" });
    ASSERT_TRUE(log_->waitFor("[Session e] connected to broker", 5s));
    ASSERT_TRUE(log_->waitFor("[Session l] connected to broker", 5s));
    // Published ahead of in/c, so that l has a message to miss by the time c's value is seen.
    send("in/l", jsonV(1));
    send("in/c", jsonV(1));
    ASSERT_TRUE(waitTag(2, 1, 0));
    EXPECT_EQ(brokerLogCount("Received SUBSCRIBE from c\n"), 1u);
    for (const char* name : { "e", "l" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(brokerLogCount(std::string("Received SUBSCRIBE from ") + name + "\n"), 0u);
        EXPECT_EQ(log_->count(std::string("[Session ") + name + "] subscribe"), 0u);
    }
    // Sessions 0 and 1 are e and l: both stay connected although they subscribe to nothing.
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(g_sessions[s].connected.load());
        EXPECT_EQ(g_sessions[s].subscribeCount.load(), 0u);
        EXPECT_EQ(g_sessions[s].receiveCount.load(), 0u);
    }
    EXPECT_EQ(tag(1).value, 0);
}

} // namespace
