// Ending sessions: a deliberate stop in each state of the session thread,
// what a stop leaves unsent, and the last will of a host that dies.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "HostProcess.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

const std::string kWill = "LastWillTopic=\"will/s\" LastWillPayload=\"gone\" LastWillQos=\"1\" LastWillRetain=\"1\"";

// One PUB session "s" in publish mode 0 on topic out/s with one tag.
std::string pubConfig(const std::string& brokers, const std::string& sessionAttrs = "")
{
    return "<Options><BrokerList>" + brokers
        + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"B\" Topic=\"out/s\" QoS=\"1\" "
          "PublishMode=\"0\" "
        + sessionAttrs + "/></SessionList><Tags><Tag Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
}

std::string brokerWithReconnect(int port, int seconds)
{
    return "<Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\" ReconnectInterval=\""
        + std::to_string(seconds) + "\"/>";
}

class SessionStop : public DriverFixture
{
protected:
    Clock::duration timedStop()
    {
        const auto begin = Clock::now();
        stopDriver();
        return Clock::now() - begin;
    }
};

TEST_F(SessionStop, WhileConnectedEndsPromptlyAndSendsNoWill)
{
    MosquittoBroker broker;
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uri(), "observer")) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("will/#", 1));
    startDriver(pubConfig(brokerXml("B", broker.port()), kWill), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 5s));
    // Gives the session thread time to notice the connection, so that the stop meets the connected
    // state and not the end of the connect wait.
    std::this_thread::sleep_for(500ms);

    EXPECT_LE(timedStop(), 1500ms);
    const std::string text = log_->text();
    const size_t cleaning = text.find("[Session s] disconnected, cleaning up");
    ASSERT_NE(cleaning, std::string::npos);
    EXPECT_LT(cleaning, text.find("[SessionThread] stopped 's'"));
    EXPECT_LT(text.find("[SessionThread] stopped 's'"), text.find("[MQTT Driver] MQTT Driver stopped"));
    EXPECT_EQ(log_->count("connect timeout"), 0u);
    EXPECT_FALSE(g_sessions[0].connected.load());
    // With no message this takes the full 3 s, time for a will to show up. The streamed text is
    // evaluated only on failure, when there is a message for front() to return.
    EXPECT_TRUE(observer.waitForMessages(1, 3s).empty()) << observer.messages().front().payload;
}

TEST_F(SessionStop, DuringConnectWaitEndsTheWaitWithoutAnotherAttempt)
{
    const int closed = freeLoopbackPort();
    startDriver(pubConfig(brokerXml("B", closed)), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connecting to ", 5s));
    std::this_thread::sleep_for(1s);

    // Well inside the ten-second wait.
    EXPECT_LT(timedStop(), 5s);
    const std::string text = log_->text();
    const std::string timeout
        = "[Session s] connect timeout on tcp://127.0.0.1:" + std::to_string(closed) + " \u2014 failover";
    // A stop leaves the wait by the same path as an expired one, so the timeout line is expected
    // here although the ten seconds never passed. What must not follow is a second attempt, hence
    // the single connecting line below.
    ASSERT_NE(text.find(timeout), std::string::npos);
    EXPECT_LT(text.find(timeout), text.find("[SessionThread] stopped 's'"));
    EXPECT_EQ(log_->count("[Session s] connecting to "), 1u);
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);
}

TEST_F(SessionStop, DuringReconnectWaitEndsTheWait)
{
    MosquittoBroker broker;
    // The 30 s reconnect wait is far above the 5 s allowed for the stop, so a stop that sat the
    // wait out would fail.
    startDriver(pubConfig(brokerWithReconnect(broker.port(), 30)), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 5s));
    std::this_thread::sleep_for(500ms);
    broker.stop();
    ASSERT_TRUE(log_->waitFor("[Session s] disconnected, cleaning up", 5s));
    // The clean-up line comes before the wait, and this pause places the stop inside it.
    std::this_thread::sleep_for(500ms);

    // Well inside the thirty-second wait.
    EXPECT_LT(timedStop(), 5s);
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);
    EXPECT_EQ(log_->count("[Session s] connecting to "), 1u);
}

TEST_F(SessionStop, QoS1BurstJustBeforeStopArrivesWhole)
{
    constexpr int kWrites = 500;
    MosquittoBroker broker;
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uri(), "observer")) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("out/s", 1));
    startDriver(pubConfig(brokerXml("B", broker.port())), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 5s));
    std::this_thread::sleep_for(500ms);

    // Payloads are kept as a set because QoS 1 permits a message to arrive more than once and
    // order is not under test. The values 1 to 500 give distinct payloads, {"v":1} to {"v":500},
    // so one lost write leaves 499 entries.
    std::set<std::string> expected;
    for (int i = 1; i <= kWrites; ++i) {
        ExternTagData d { static_cast<double>(i), 0, 0 };
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
        expected.insert("{\"v\":" + std::to_string(i) + "}");
    }
    // No pause before the stop: messages still in flight at this point are what the test is about.
    stopDriver();
    EXPECT_EQ(g_sessions[0].publishCount.load(), static_cast<uint64_t>(kWrites));

    const std::vector<ReceivedMessage> got = observer.waitForMessages(kWrites, 20s);
    std::set<std::string> payloads;
    for (const ReceivedMessage& m : got)
        payloads.insert(m.payload);
    EXPECT_EQ(payloads.size(), static_cast<size_t>(kWrites));
    EXPECT_EQ(payloads, expected);
}

// The driver as a plug-in in a host process of its own, so that the host can
// die without closing anything.
class SessionWill : public testing::Test
{
protected:
    // A fatal failure here keeps the test body from running. The observer subscribes before any
    // host exists and so cannot miss a will.
    void SetUp() override
    {
        ASSERT_TRUE(observer_.connect(broker_.uri(), "observer")) << observer_.lastError();
        ASSERT_TRUE(observer_.subscribe("will/#", 1));
        ASSERT_TRUE(HostProcess::built());
    }

    std::string hostOutput() const { return host_.output(); }

    // Starts the host and waits until the session is connected.
    void startHost()
    {
        const std::string config = dir_.file("driver.xml");
        writeTextFile(config, pubConfig(brokerXml("B", broker_.port()), kWill));
        host_.start(config);
        ASSERT_GT(host_.pid(), 0);
        // The driver logs in another process, so its lines are read from the host's output. Both
        // texts are required, in either order.
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string out = hostOutput();
                return out.find("ready") != std::string::npos
                    && out.find("[Session s] connected to broker") != std::string::npos;
            },
            10s))
            << hostOutput();
        std::this_thread::sleep_for(500ms);
    }

    // A subscriber that arrives later sees the will only if it was retained.
    std::optional<ReceivedMessage> retainedWill()
    {
        TestClient late;
        // A failure returns a marker message instead of an empty result, because empty means that
        // no will was kept and StoppedHostLeavesNoWill would then pass without having looked.
        if (!late.connect(broker_.uri(), "late") || !late.subscribe("will/#", 1))
            return ReceivedMessage { "<late subscriber failed>", late.lastError() };
        return late.waitForTopic("will/s", 2s);
    }

    // Declaration order matters: host_ takes its output path from dir_ and must follow it.
    // Destruction runs in reverse, so the host goes first and the broker last.
    MosquittoBroker broker_;
    TestClient observer_;
    TempDir dir_ { "drvhost" };
    HostProcess host_ { dir_.file("host.txt") };
};

TEST_F(SessionWill, KilledHostLeavesItsWill)
{
    startHost();
    // SIGKILL cannot be caught, so the driver gets no chance to send an MQTT DISCONNECT, and the
    // broker publishes the will once it sees the connection gone.
    ASSERT_EQ(::kill(host_.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitForExit(host_.pid(), 5s));
    host_.forget();

    const auto will = observer_.waitForTopic("will/s", 10s);
    ASSERT_TRUE(will.has_value()) << broker_.logText();
    EXPECT_EQ(will->payload, "gone");
    EXPECT_EQ(will->qos, 1);
    // Only the late subscriber's copy can be tested for the retained flag: for a subscription that
    // already existed the broker sends the message with that flag cleared.
    const auto kept = retainedWill();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->payload, "gone");
    EXPECT_TRUE(kept->retained);
}

TEST_F(SessionWill, StoppedHostLeavesNoWill)
{
    startHost();
    // Unlike SIGKILL, SIGTERM can be handled, so the host can stop the driver first; a regular
    // MQTT DISCONNECT makes the broker discard the will.
    ASSERT_EQ(::kill(host_.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(waitForExit(host_.pid(), 10s, &status)) << hostOutput();
    host_.forget();
    // The exit status is meaningful only after a normal exit; a host that died of the signal
    // itself would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = hostOutput();
    EXPECT_NE(out.find("[Session s] disconnected, cleaning up"), std::string::npos) << out;
    EXPECT_NE(out.find("[SessionThread] stopped 's'"), std::string::npos) << out;

    EXPECT_TRUE(observer_.waitForMessages(1, 3s).empty());
    EXPECT_FALSE(retainedWill().has_value());
}

} // namespace
