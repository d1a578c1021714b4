// A QoS 2 message whose PUBREL comes on the next connection. The client
// library hands a QoS 2 message over when the broker releases it (PUBREL),
// so a message received (PUBREC sent) just before a connection ended is
// released on the next one, to the session's next client. A session that
// keeps its broker session (CleanSession 0) still delivers it, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "session/HalfReceivedStore.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

std::string pubrel(uint16_t id) { return mqttwire::frame(0x62, mqttwire::uint16(id)); }

// What one connection of the script saw, kept for the test thread.
struct Seen {
    std::mutex mutex;
    std::vector<std::vector<int>> types; // mutex; the packet types each connection read
};

// Sends one QoS 2 message and waits for its PUBREC; true when it came.
bool sendUntilReceived(FakeConnection& c, uint16_t id, const std::string& payload)
{
    c.send(mqttwire::publish(2, id, false, "in/s", payload));
    return c.readUntil(kPubrec, 5s).has_value();
}

class HalfReceivedQos2Test : public DriverFixture, public testing::WithParamInterface<int>
{
};

// Connection 1 completes message 7 and leaves message 8 received but not
// released; connection 2 says the broker kept the session and releases 8.
// Both values reach the tag, each once and in order. With CleanSession 1
// the session starts empty and only 7 arrives; in both, a message already
// released is never delivered twice.
TEST_P(HalfReceivedQos2Test, ReleasedOnTheNextConnectionIsDeliveredOnce)
{
    const int cleanSession = GetParam();
    Seen seen;
    FakeBroker fake([&](FakeConnection& c) {
        // The library's own reconnect attempt may open a socket that the
        // driver's teardown closes before any CONNECT: not counted.
        const std::optional<WirePacket> connect = c.readUntil(kConnect, 5s);
        if (!connect)
            return;
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.types.emplace_back();
            n = seen.types.size();
        }
        c.send(mqttwire::connack(0, n > 1 && cleanSession == 0));
        if (const std::optional<WirePacket> sub = c.readUntil(kSubscribe, 5s))
            c.send(mqttwire::suback(mqttwire::packetId(*sub).value_or(0), { 2 }));
        if (n == 1) {
            if (sendUntilReceived(c, 7, "{\"v\":1}")) {
                c.send(pubrel(7));
                if (c.readUntil(kPubcomp, 5s))
                    sendUntilReceived(c, 8, "{\"v\":2}");
            }
            c.close();
        } else if (n == 2) {
            // Message 7 was released and completed: a PUBREL for it again
            // (as after a lost PUBCOMP) must not bring it back.
            c.send(pubrel(7));
            c.send(pubrel(8));
            c.readUntil(kPubcomp, 5s);
            c.drain(30s);
        }
        std::vector<int> types;
        for (const WirePacket& p : c.received())
            types.push_back(p.type());
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.types[n - 1] = std::move(types);
    });
    startDriver("<Options><BrokerList>" + brokerXml("P", fake.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" QoS=\"2\" "
              "CleanSession=\""
            + std::to_string(cleanSession)
            + "\"/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags></Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 15s, 2));
    const std::vector<double> expected = cleanSession ? std::vector<double> { 1 } : std::vector<double> { 1, 2 };
    const auto delivered = [] { return g_sessions[0].receiveCount.load(); };
    waitUntil([&] { return delivered() >= expected.size(); }, 10s);
    // A message released twice would be counted right after the first.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(delivered(), expected.size());
    // Read once, with everything queued: an empty queue reads as the
    // current value.
    std::vector<ExternTagData> queued;
    driver_.readTagBuffer(0, queued);
    std::vector<double> values;
    for (const ExternTagData& d : queued)
        if (d.quality == 0) // a loss repeats the last value with another quality
            values.push_back(d.value);
    EXPECT_EQ(values, expected);
    // Delivered messages leave no record behind.
    EXPECT_EQ(halfReceivedRecords("s", ("tcp://127.0.0.1:" + std::to_string(fake.port())).c_str()), 0u);
    stopDriver();
    fake.stop();
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_GE(seen.types.size(), 2u);
    if (cleanSession)
        return;
    // The second connection completed the release the broker asked for.
    EXPECT_NE(std::find(seen.types[1].begin(), seen.types[1].end(), kPubcomp), seen.types[1].end());
}

class HalfReceivedMosquittoTest : public DriverFixture
{
};

// The same against mosquitto: a persistent broker stopped (SIGTERM) and
// started again while a QoS 2 stream flows to a session that keeps its
// broker session. The broker saves the messages it had released (PUBREL
// sent) to the session and releases them again after the restart; every
// value the broker acknowledged to the publisher reaches the tag.
TEST_F(HalfReceivedMosquittoTest, EveryAcknowledgedValueArrivesAcrossRestarts)
{
    constexpr int kRestarts = 5;
    BrokerOptions options;
    options.persistent = true;
    options.extraConfig = { "max_queued_messages 0" };
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    const std::string clientId = "half-" + std::to_string(getpid());
    startDriver("<Options><BrokerList>" + brokerXml("P", broker.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" QoS=\"2\" "
              "CleanSession=\"0\" ClientId=\""
            + clientId
            + "\" MaxQueueSize=\"0\"/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags>"
              "</Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 15s));

    // The publisher numbers its messages and keeps those the broker
    // acknowledged (PUBCOMP); one in flight when the broker went away may
    // or may not have been taken.
    std::mutex mutex;
    std::vector<long> acked; // mutex
    std::atomic<bool> stopPublisher { false };
    std::atomic<bool> brokerUp { true };
    std::thread publisher([&] {
        TestClient pub;
        ClientOptions o;
        o.cleanSession = false;
        bool connected = false;
        for (long v = 1; v < 10000000 && !stopPublisher.load();) {
            if (!connected) {
                connected = brokerUp.load() && pub.connect(broker.uri(), clientId + "-pub", o);
                if (!connected)
                    std::this_thread::sleep_for(50ms);
                continue;
            }
            if (pub.publish("in/s", "{\"v\":" + std::to_string(v) + "}", 2)) {
                std::lock_guard<std::mutex> lock(mutex);
                acked.push_back(v);
            } else {
                connected = false;
            }
            ++v;
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } join { stopPublisher, publisher };

    std::set<long> got;
    const auto collectFor = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            collectSequence(0, got);
            std::this_thread::sleep_for(20ms);
        }
    };
    for (int i = 0; i < kRestarts; ++i) {
        collectFor(1500ms);
        brokerUp.store(false);
        broker.stop();
        collectFor(300ms);
        ASSERT_TRUE(broker.start()) << broker.lastError();
        brokerUp.store(true);
        ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 20s, static_cast<size_t>(i) + 2));
    }
    collectFor(1000ms);
    stopPublisher.store(true);
    publisher.join();
    std::vector<long> expected;
    {
        std::lock_guard<std::mutex> lock(mutex);
        expected = acked;
    }
    ASSERT_GT(expected.size(), 100u) << "the stream was too slow to show anything";
    const auto allThere = [&] {
        collectSequence(0, got);
        return std::all_of(expected.begin(), expected.end(), [&](long v) { return got.count(v) != 0; });
    };
    waitUntil(allThere, 20s);
    std::vector<long> missing;
    for (long v : expected)
        if (got.count(v) == 0)
            missing.push_back(v);
    std::string shown;
    for (size_t i = 0; i < missing.size() && i < 20; ++i)
        shown += std::to_string(missing[i]) + " ";
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged values never arrived: " << shown;
    std::printf("HALF-RECEIVED restarts=%d acked=%zu received=%zu missing=%zu\n", kRestarts, expected.size(),
        got.size(), missing.size());
}

INSTANTIATE_TEST_SUITE_P(Sessions, HalfReceivedQos2Test, testing::Values(0, 1),
    [](const testing::TestParamInfo<int>& info) { return info.param ? std::string("clean") : std::string("kept"); });

} // namespace
