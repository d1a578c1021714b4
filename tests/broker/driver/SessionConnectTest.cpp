// Keeping a session connected to its broker: reconnection after a loss, and
// what a session does once connected depending on its direction.
#include <gtest/gtest.h>

#include <cmath>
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

ExternTagData tagData(MQTT_Driver& driver, int index)
{
    ExternTagData d {};
    driver.readTag(index, &d);
    return d;
}

// Publishes a retained {"v": value} on topic, so that a subscription made
// later still delivers it.
bool feed(const MosquittoBroker& broker, const std::string& topic, double value)
{
    TestClient feeder;
    return feeder.connect(broker.uri(), "feeder")
        && feeder.publish(topic, "{\"v\":" + std::to_string(value) + "}", 1, true);
}

class SessionReconnect : public DriverFixture
{
protected:
    MosquittoBroker broker_;
};

TEST_F(SessionReconnect, RestartedBrokerIsReconnectedAndResubscribed)
{
    const std::string uri = broker_.uri();
    // The reconnect wait leaves the broker time to come back before the next
    // attempt, which then needs no connect wait at all.
    startDriver("<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(broker_.port())
            + "\" ReconnectInterval=\"3\"/></BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" "
              "Broker=\"B\" Topic=\"in/s\" QoS=\"1\"/></SessionList><Tags><Tag Session=\"s\" JSONPath=\"v\"/>"
              "</Tags></Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 5s));
    ASSERT_TRUE(feed(broker_, "in/s", 1));
    ASSERT_TRUE(waitUntil([&] { return tagData(driver_, 0).value == 1; }, 5s));
    EXPECT_EQ(tagData(driver_, 0).quality, 0);
    // A connection lost before the session thread's next 100 ms look counts
    // as a failed attempt, so this one is kept up for a while first.
    std::this_thread::sleep_for(500ms);

    broker_.stop();
    ASSERT_TRUE(log_->waitFor("[Session s] connection lost: ", 5s));
    ASSERT_TRUE(log_->waitFor("[Session s] disconnected, cleaning up", 5s));
    EXPECT_EQ(tagData(driver_, 0).quality & TAG_QUALITY_NOT_TOPICAL, TAG_QUALITY_NOT_TOPICAL);
    EXPECT_EQ(g_sessions[0].lostCount.load(), 1u);
    ASSERT_TRUE(broker_.start()) << broker_.lastError();
    ASSERT_EQ(broker_.uri(), uri) << "the broker came back on another port";

    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 15s, 2));
    const std::string connecting = "[Session s] connecting to " + uri + " (clientId=s)";
    EXPECT_EQ(log_->count(connecting), 2u);
    EXPECT_EQ(log_->count("[Session s] connecting to "), 2u);
    EXPECT_EQ(log_->count("failover"), 0u);
    const std::string text = log_->text();
    EXPECT_LT(text.find("[Session s] connection lost: "), text.find("[Session s] disconnected, cleaning up"));
    EXPECT_LT(text.find("[Session s] disconnected, cleaning up"), text.rfind(connecting));
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s' (QoS 1)", 5s, 2));
    EXPECT_EQ(g_sessions[0].subscribeCount.load(), 2u);

    // The new subscription delivers, and a fresh value clears the mark.
    ASSERT_TRUE(feed(broker_, "in/s", 2));
    EXPECT_TRUE(waitUntil([&] { return tagData(driver_, 0).value == 2; }, 5s));
    EXPECT_EQ(tagData(driver_, 0).quality, 0);
    EXPECT_EQ(g_sessions[0].lostCount.load(), 1u);
}

class SessionDirection : public DriverFixture
{
protected:
    MosquittoBroker broker_;
};

TEST_F(SessionDirection, OnlyExactPubPublishesAndOnlyExactSubSubscribes)
{
    struct Case {
        const char* name;
        const char* direction;
        const char* topic;
        const char* publishAttrs;
    };
    // Each row has the means to publish or subscribe if its direction
    // counted: a periodic schedule, a NaN that always differs, a host write,
    // or a topic with a retained message waiting on it.
    const std::vector<Case> cases = {
        { "low", "pub", "out/low", "PublishMode=\"2\" PublishInterval=\"1\"" },
        { "chg", "Pub", "out/chg", "PublishMode=\"1\"" },
        { "host", "BOTH", "out/host", "PublishMode=\"0\"" },
        { "sub", "sub", "in/sub", "PublishMode=\"0\"" },
        { "trail", "SUB ", "in/trail", "PublishMode=\"0\"" },
    };
    ASSERT_TRUE(feed(broker_, "in/sub", 5));
    ASSERT_TRUE(feed(broker_, "in/trail", 5));
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker_.uri(), "observer")) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("out/#", 1));

    std::string sessions;
    std::string tags;
    for (const Case& c : cases) {
        sessions += std::string("<Session Name=\"") + c.name + "\" Direction=\"" + c.direction
            + "\" Broker=\"B\" Topic=\"" + c.topic + "\" " + c.publishAttrs + "/>";
        tags += std::string("<Tag Session=\"") + c.name + "\" JSONPath=\"v\" Init=\"1\"/>";
    }
    // A control session proves that the observer would see a publish.
    sessions += "<Session Name=\"ctl\" Direction=\"PUB\" Broker=\"B\" Topic=\"out/ctl\" PublishMode=\"0\"/>";
    tags += "<Tag Session=\"ctl\" JSONPath=\"v\"/>";
    const int tagTotal = static_cast<int>(cases.size()) + 1;
    startDriver("<Options><BrokerList>" + brokerXml("B", broker_.port()) + "</BrokerList><SessionList>" + sessions
            + "</SessionList><Tags>" + tags + "</Tags></Options>",
        tagTotal);
    for (const Case& c : cases)
        ASSERT_TRUE(log_->waitFor(std::string("[Session ") + c.name + "] connected to broker", 5s)) << c.name;
    ASSERT_TRUE(log_->waitFor("[Session ctl] connected to broker", 5s));

    ExternTagData nan { NAN, 0, 0 };
    ASSERT_EQ(driver_.writeTag(1, &nan), 0);
    ExternTagData written { 8, 0, 0 };
    ASSERT_EQ(driver_.writeTag(2, &written), 0);
    ASSERT_EQ(driver_.writeTag(tagTotal - 1, &written), 0);
    ASSERT_TRUE(observer.waitForTopic("out/ctl", 5s).has_value());
    std::this_thread::sleep_for(2500ms);

    for (const ReceivedMessage& m : observer.messages())
        EXPECT_EQ(m.topic, "out/ctl") << m.payload;
    EXPECT_EQ(log_->count("subscribed to"), 0u);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(g_sessions[i].publishCount.load(), 0u);
        EXPECT_EQ(g_sessions[i].subscribeCount.load(), 0u);
        EXPECT_EQ(g_sessions[i].receiveCount.load(), 0u);
        EXPECT_EQ(g_sessions[i].lostCount.load(), 0u);
    }
    EXPECT_EQ(tagData(driver_, 3).value, 1.0); // the retained 5s were never taken
    EXPECT_EQ(tagData(driver_, 4).value, 1.0);
    EXPECT_EQ(g_sessions[cases.size()].publishCount.load(), 1u);
}

} // namespace
