// MQTT 5 session expiry: with clean start off, the broker keeps a stopped
// driver's session and its QoS 1 messages for SessionExpiryInterval seconds
// and hands them over when the driver comes back; once the interval has
// passed it has dropped them.
#include <gtest/gtest.h>

#include <string>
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

class SessionExpiry : public DriverFixture
{
protected:
    std::string config_;

    size_t runs_ = 0;

    void run()
    {
        ++runs_;
        startDriver(config_, 1);
        ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s, runs_));
        ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s'", 5s, runs_));
    }

    // Publishes seq first..last at QoS 1 while the driver is stopped.
    void publishAway(TestClient& feeder, int first, int last)
    {
        for (int i = first; i <= last; ++i)
            ASSERT_TRUE(feeder.publish("in/s", "{\"v\":" + std::to_string(i) + "}", 1));
    }

    std::vector<double> arrived()
    {
        std::vector<ExternTagData> out;
        driver_.readTagBuffer(0, out);
        std::vector<double> values;
        for (const ExternTagData& d : out)
            if (d.quality == 0)
                values.push_back(d.value);
        return values;
    }
};

TEST_F(SessionExpiry, QueuedMessagesSurviveAShortAbsenceButNotTheExpiry)
{
    MosquittoBroker broker;
    config_ = "<Options><BrokerList>" + brokerXml("P", broker.port(), "ProtocolVersion=\"5\"")
        + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" "
          "QoS=\"1\" ClientId=\"expiry-probe\" CleanSession=\"0\" SessionExpiryInterval=\"10\"/>"
          "</SessionList><Tags><Tag Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
    run();
    TestClient feeder;
    ASSERT_TRUE(feeder.connect(broker.uri(), "feeder")) << feeder.lastError();

    // 5 s away: within the expiry, the broker keeps all three.
    stopDriver();
    publishAway(feeder, 1, 3);
    std::this_thread::sleep_for(5s);
    run();
    ASSERT_TRUE(waitUntil([&] { return g_sessions[0].receiveCount.load() >= 3; }, 5s))
        << "queued messages not delivered after a 5 s absence";
    EXPECT_EQ(arrived(), (std::vector<double> { 1, 2, 3 }));

    // 15 s away: the session expired 10 s after the driver left.
    stopDriver();
    publishAway(feeder, 11, 13);
    std::this_thread::sleep_for(15s);
    run();
    // The new session's subscription works; nothing older comes with it.
    ASSERT_TRUE(feeder.publish("in/s", "{\"v\":99}", 1));
    ASSERT_TRUE(waitUntil([&] { return g_sessions[0].receiveCount.load() >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(arrived(), (std::vector<double> { 99 })) << "messages of the expired session were delivered";
}

} // namespace
