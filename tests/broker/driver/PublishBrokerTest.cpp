// Outbound payloads as a subscriber receives them through a real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// Runs the driver against a real Mosquitto broker and compares the exact text a separate
// subscriber receives with literal payloads. A test starts one PUB session with startPub, changes
// tags through write and takes the result with nextPayload, or counts messages where timing is the
// point. Driver, broker and observer live through the whole test, so a test that restarts the
// driver has to keep one run's log lines and messages apart from the next. Some tests also look at
// the driver's global session and tag state.
class PublishBroker : public DriverFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.isRunning()) << broker_.lastError();
        ASSERT_TRUE(observer_.connect(broker_.uri(), "observer")) << observer_.lastError();
        // Subscribed before any driver starts, so even a publish made right after the session
        // connects is seen.
        ASSERT_TRUE(observer_.subscribe("out/#", 1));
    }

    // One PUB session on topic out/s with the given attributes and tags.
    void startPub(const std::string& sessionAttrs, const std::string& tags, int tagCount)
    {
        // A test may start the driver several times, and the log keeps the lines of earlier runs.
        // Waiting for one more than the present count stops an old "connected" line from
        // satisfying the wait.
        const size_t connectedBefore = log_->count("[Session s] connected to broker");
        startDriver("<Options><BrokerList>" + brokerXml("B", broker_.port())
                + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"B\" "
                  "Topic=\"out/s\" "
                + sessionAttrs + "/></SessionList><Tags>" + tags + "</Tags></Options>",
            tagCount);
        ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 5s, connectedBefore + 1));
    }

    // Returns void because ASSERT_EQ needs that; a failure leaves this helper, not the test that
    // called it.
    void write(int index, double v)
    {
        ExternTagData d { v, 0, 0 };
        ASSERT_EQ(driver_.writeTag(index, &d), 0);
    }

    std::string nextPayload()
    {
        auto msgs = observer_.waitForMessages(1, 3s);
        if (msgs.empty())
            return "<none>";
        observer_.clear();
        return msgs.front().payload;
    }

    MosquittoBroker broker_;
    TestClient observer_;
};

TEST_F(PublishBroker, Mode0PayloadShapes)
{
    // count has to equal the number of Tag elements in tags. expected is compared as text, so key
    // order and number format matter: keys sort by byte value (B, a10, a9, b) and 1234567 appears
    // with six significant digits as 1.23457e+06. In "duplicate and prefix", a.b turns a into an
    // object, so the 1.5 written to a disappears, and the later of the two d tags wins with 9.
    struct Case {
        const char* name;
        std::string tags;
        int count;
        std::string payloadType;
        std::string expected;
    };
    // Each row writes tag 0 with 1.5, which publishes the whole session.
    const std::vector<Case> cases = {
        { "nesting",
            R"(<Tag Name="a" Session="s" JSONPath="a.b"/><Tag Name="c" Session="s" JSONPath="$.a.c" Init="2"/>)", 2,
            "JSON", R"({"a":{"b":1.5,"c":2}})" },
        { "key order",
            R"(<Tag Name="x" Session="s" JSONPath="b"/><Tag Session="s" JSONPath="B" Init="2"/><Tag Session="s" JSONPath="a10" Init="3"/><Tag Session="s" JSONPath="a9" Init="4"/>)",
            4, "JSON", R"({"B":2,"a10":3,"a9":4,"b":1.5})" },
        { "duplicate and prefix",
            R"(<Tag Session="s" JSONPath="a"/><Tag Session="s" JSONPath="a.b" Init="7"/><Tag Session="s" JSONPath="d" Init="8"/><Tag Session="s" JSONPath="d" Init="9"/>)",
            4, "JSON", R"({"a":{"b":7},"d":9})" },
        { "binary publishes json", R"(<Tag Session="s" JSONPath="v"/>)", 1, "BINARY", R"({"v":1.5})" },
        { "empty paths",
            R"(<Tag Session="s" JSONPath=""/><Tag Session="s" JSONPath="$"/><Tag Session="s" JSONPath="$."/>)", 3,
            "JSON", "{}" },
        { "number forms",
            R"(<Tag Session="s" JSONPath="a"/><Tag Session="s" JSONPath="b" Init="1234567"/><Tag Session="s" JSONPath="c" Init="0.00001"/><Tag Session="s" JSONPath="d" Init="-0.0"/>)",
            4, "JSON", R"({"a":1.5,"b":1.23457e+06,"c":1e-05,"d":-0})" },
        { "escaped key", R"(<Tag Session="s" JSONPath="q&quot;k\"/>)", 1, "JSON", R"({"q\"k\\":1.5})" },
        { "raw first tag", R"(<Tag Session="s" JSONPath="a"/><Tag Session="s" JSONPath="b" Init="5"/>)", 2, "RAW",
            "1.5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPub("PublishMode=\"0\" PayloadType=\"" + c.payloadType + "\"", c.tags, c.count);
        write(0, 1.5);
        EXPECT_EQ(nextPayload(), c.expected);
        stopDriver();
        // After the driver has stopped, so a late message of this row cannot pass for the next
        // row's payload.
        observer_.clear();
    }
}

TEST_F(PublishBroker, Mode0NonFiniteIsNullAndRawStaysText)
{
    startPub("PublishMode=\"0\"", R"(<Tag Session="s" JSONPath="n"/><Tag Session="s" JSONPath="i"/>)", 2);
    write(1, INFINITY);
    // Tag 1 was written, yet n goes out too with its initial 0; i comes first because keys are
    // sorted, not in tag order.
    EXPECT_EQ(nextPayload(), R"({"i":null,"n":0})");
    write(0, NAN);
    EXPECT_EQ(nextPayload(), R"({"i":null,"n":null})");
    stopDriver();
    startPub("PublishMode=\"0\" PayloadType=\"RAW\"", R"(<Tag Session="s"/>)", 1);
    write(0, NAN);
    EXPECT_EQ(nextPayload(), "nan");
}

TEST_F(PublishBroker, Mode1PublishesOnChangeOnly)
{
    startPub("PublishMode=\"1\"", R"(<Tag Session="s" JSONPath="v"/>)", 1);
    // The initial value equals the last published one: nothing goes out.
    EXPECT_TRUE(observer_.waitForMessages(1, 700ms).empty());
    write(0, 3);
    EXPECT_EQ(nextPayload(), R"({"v":3})");
    // 700 ms spans at least three 200 ms polls, enough for a repeated publish of the unchanged 3
    // to show.
    EXPECT_TRUE(observer_.waitForMessages(1, 700ms).empty());
    EXPECT_EQ(g_sessions[0].publishCount.load(), 1u);
}

// The session thread sleeps while nothing has changed; a host write must
// still be published at the next 200 ms poll (not at some later safety
// wake-up), and a burst of writes within one poll still goes out once.
TEST_F(PublishBroker, Mode1WritesAfterIdleGoOutOnceAtTheNextPoll)
{
    startPub("PublishMode=\"1\"", R"(<Tag Session="s" JSONPath="v"/>)", 1);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(1200ms); // idle: the thread is asleep
        const auto written = std::chrono::steady_clock::now();
        // Round 1 writes 101 to 120, and only 120 may arrive: the poll sends the latest value, not
        // each write.
        for (int i = 1; i <= 20; ++i)
            write(0, round * 100 + i);
        const auto msgs = observer_.waitForMessages(1, 3s);
        const auto seen = std::chrono::steady_clock::now();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].payload, "{\"v\":" + std::to_string(round * 100 + 20) + "}");
        EXPECT_LT(seen - written, 1000ms) << "published by a poll, not by a late wake-up";
        observer_.clear();
        EXPECT_TRUE(observer_.waitForMessages(1, 500ms).empty()) << "one publish per burst";
        // The counter runs on across rounds, so it equals the round number only if every burst
        // added exactly one.
        EXPECT_EQ(g_sessions[0].publishCount.load(), static_cast<uint64_t>(round));
    }
}

TEST_F(PublishBroker, Mode1NaNPublishesAtEveryPoll)
{
    startPub("PublishMode=\"1\"", R"(<Tag Session="s" JSONPath="v"/>)", 1);
    // One write is enough: the four messages expected below come from polling alone, in roughly
    // 800 ms.
    write(0, NAN);
    // A NaN never equals the value last published: a publish every 200 ms poll.
    EXPECT_GE(observer_.waitForMessages(4, 3s).size(), 4u);
}

TEST_F(PublishBroker, Mode2PublishesPeriodically)
{
    // Nothing is written in this test; the 4 comes from Init and goes out on time, not on change.
    startPub("PublishMode=\"2\" PublishInterval=\"1\"", R"(<Tag Session="s" JSONPath="v" Init="4"/>)", 1);
    const auto first = observer_.waitForMessages(1, 2s);
    ASSERT_EQ(first.size(), 1u); // right after the connection
    EXPECT_EQ(first[0].payload, R"({"v":4})");
    EXPECT_GE(observer_.waitForMessages(3, 3500ms).size(), 3u);
}

TEST_F(PublishBroker, NothingIsPublishedWhileDisconnected)
{
    startPub("PublishMode=\"0\"", R"(<Tag Session="s" JSONPath="v"/>)", 1);
    broker_.stop();
    // The write has to come after the driver has noticed the loss, otherwise it could still be
    // handled as connected.
    ASSERT_TRUE(log_->waitFor("[Session s] connection lost", 5s));
    // The helper also checks that the host's write returns 0 although the broker is gone.
    write(0, 9);
    const int64_t lastPublish = g_sessions[0].lastPublishMs;
    EXPECT_EQ(g_sessions[0].publishCount.load(), 0u);
    EXPECT_EQ(lastPublish, 0);
    // A value that was not sent must not be recorded as the tag's last value.
    EXPECT_NE(g_mqttTagArr[0].lastValue, 9.0);
    EXPECT_EQ(log_->count("publish to"), 0u);
}

} // namespace
