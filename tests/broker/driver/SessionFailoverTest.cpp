// Walking a session's broker chain: the connect wait, failover to the
// secondaries in table order, and staying on a broker once connected.
#include <gtest/gtest.h>

#include <thread>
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

std::string tcpUri(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::string timeoutLine(int port) { return "[Session s] connect timeout on " + tcpUri(port) + " \u2014 failover"; }

std::string connectingLine(int port) { return "[Session s] connecting to " + tcpUri(port) + " (clientId=s)"; }

const std::string kConnected = "[Session s] connected to broker";

std::string secondaryXml(const std::string& name, int port, const std::string& primary, const std::string& extra = "")
{
    return brokerXml(name, port, "Role=\"SECONDARY\" FailoverOf=\"" + primary + "\" " + extra);
}

double tagValue(MQTT_Driver& driver, int index)
{
    ExternTagData d {};
    driver.readTag(index, &d);
    return d.value;
}

class SessionFailover : public DriverFixture
{
protected:
    // Publishes a retained value on the broker, so that a subscription made
    // at any time later still delivers it, and waits until tag 0 holds it.
    bool feedAndSee(const MosquittoBroker& broker, double value)
    {
        TestClient feeder;
        if (!feeder.connect(broker.uri(), "feeder"))
            return false;
        const std::string payload = "{\"v\":" + std::to_string(value) + "}";
        if (!feeder.publish("in/s", payload, 1, true))
            return false;
        return waitUntil([&] { return tagValue(driver_, 0) == value; }, 8s);
    }
};

TEST_F(SessionFailover, RefusedPrimaryIsWaitedForThenSecondaryServes)
{
    const int closed = freeLoopbackPort();
    MosquittoBroker secondary;
    startDriver(subConfig(brokerXml("P", closed) + secondaryXml("S1", secondary.port(), "P")), 1);
    const auto started = std::chrono::steady_clock::now();

    ASSERT_TRUE(log_->waitFor(timeoutLine(closed), 20s));
    // The refusal is reported at once, yet the whole connect wait is spent.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_GE(log_->count("[Session s] connect failed rc="), 1u);
    ASSERT_TRUE(log_->waitFor(kConnected, 10s));

    const std::string text = log_->text();
    const size_t timeoutAt = text.find(timeoutLine(closed));
    EXPECT_LT(text.find(connectingLine(closed)), timeoutAt);
    EXPECT_GT(text.find(connectingLine(secondary.port())), timeoutAt);
    EXPECT_GT(text.find(kConnected), text.find(connectingLine(secondary.port())));
    EXPECT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s' (QoS 1)", 5s));
    EXPECT_TRUE(feedAndSee(secondary, 42));
    EXPECT_EQ(g_sessions[0].lostCount.load(), 0u);
}

TEST_F(SessionFailover, LostConnectionOnSecondaryReturnsToSecondary)
{
    const int closed = freeLoopbackPort();
    MosquittoBroker secondary;
    // The reconnect wait leaves the broker time to come back before the
    // session's next attempt.
    startDriver(subConfig(brokerXml("P", closed)
                    + "<Broker Name=\"S1\" Role=\"SECONDARY\" FailoverOf=\"P\" Host=\"127.0.0.1\" Port=\""
                    + std::to_string(secondary.port()) + "\" ReconnectInterval=\"3\"/>"),
        1);
    ASSERT_TRUE(log_->waitFor(kConnected, 25s));
    // A connection lost before the session thread's next 100 ms look counts
    // as a failed attempt, so this one is kept up for a while first.
    ASSERT_TRUE(feedAndSee(secondary, 5));
    std::this_thread::sleep_for(500ms);

    secondary.stop();
    ASSERT_TRUE(log_->waitFor("[Session s] disconnected, cleaning up", 10s));
    ASSERT_TRUE(secondary.start()) << secondary.lastError();
    ASSERT_TRUE(log_->waitFor(kConnected, 15s, 2));

    const std::vector<std::string> expected = { tcpUri(closed), tcpUri(secondary.port()), tcpUri(secondary.port()) };
    EXPECT_EQ(connectingUris(log_->text()), expected);
    EXPECT_EQ(log_->count("\u2014 failover"), 1u);
    EXPECT_EQ(g_sessions[0].lostCount.load(), 1u);
    EXPECT_EQ(g_sessions[0].subscribeCount.load(), 2u);
    EXPECT_TRUE(feedAndSee(secondary, 7));
}

TEST_F(SessionFailover, ChainFollowsTableOrderOfMatchingEnabledSecondaries)
{
    const int primary = freeLoopbackPort();
    const int second = freeLoopbackPort();
    const int ofOther = freeLoopbackPort();
    const int disabled = freeLoopbackPort();
    MosquittoBroker third;
    // Table order S2 before S1; a secondary of another primary and a disabled
    // one are no part of the chain.
    startDriver(subConfig(brokerXml("P", primary) + secondaryXml("X", ofOther, "Other")
                    + secondaryXml("Off", disabled, "P", "Enable=\"0\"") + secondaryXml("S2", second, "P")
                    + secondaryXml("S1", third.port(), "P") + brokerXml("Other", ofOther)),
        1);
    ASSERT_TRUE(log_->waitFor(kConnected, 40s));

    const std::vector<std::string> expected = { tcpUri(primary), tcpUri(second), tcpUri(third.port()) };
    EXPECT_EQ(connectingUris(log_->text()), expected);
    EXPECT_EQ(log_->count(timeoutLine(primary)), 1u);
    EXPECT_EQ(log_->count(timeoutLine(second)), 1u);
    EXPECT_EQ(log_->count("\u2014 failover"), 2u);
    EXPECT_TRUE(feedAndSee(third, 3));
}

TEST_F(SessionFailover, PrimaryStartingDuringConnectWaitIsKept)
{
    BrokerOptions late;
    late.startNow = false;
    MosquittoBroker primary(late);
    MosquittoBroker secondary;
    startDriver(subConfig(brokerXml("P", primary.port()) + secondaryXml("S1", secondary.port(), "P")), 1);
    ASSERT_TRUE(log_->waitFor(connectingLine(primary.port()), 5s));
    // Late enough that the first connect has failed, early enough that the
    // library's doubling retries still reach the broker inside the wait.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(primary.start()) << primary.lastError();

    // The library's own retry makes the connection; it counts like the first.
    ASSERT_TRUE(log_->waitFor(kConnected, 12s));
    EXPECT_GE(log_->count("[Session s] connect failed rc="), 1u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(log_->count("failover"), 0u);
    EXPECT_EQ(connectingUris(log_->text()), std::vector<std::string> { tcpUri(primary.port()) });
    EXPECT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s' (QoS 1)", 5s));
    EXPECT_EQ(g_sessions[0].subscribeCount.load(), 1u);
    EXPECT_TRUE(feedAndSee(primary, 11));
}

} // namespace
