// Shared pieces of the Sparkplug broker tests: the node's topics and
// configuration, decoding what a watcher of a broker collects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "payload/SparkplugCodec.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

namespace sparkplugtest
{

using brokertest::MosquittoBroker;
using brokertest::ReceivedMessage;
using brokertest::TestClient;
using drivertest::waitUntil;

inline const std::string kBirth = "spBv1.0/plant/NBIRTH/line1";
inline const std::string kData = "spBv1.0/plant/NDATA/line1";
inline const std::string kDeath = "spBv1.0/plant/NDEATH/line1";
inline const std::string kCommand = "spBv1.0/plant/NCMD/line1";
inline const std::string kState = "spBv1.0/STATE/scada";

// speed: Double 1.5; count: Int32 3; run: Boolean false.
inline const std::string kTags = "<Tag Name=\"speed\" Session=\"sp\" Init=\"1.5\"/>"
                                 "<Tag Name=\"count\" Session=\"sp\" Type=\"6\" Init=\"3\"/>"
                                 "<Tag Name=\"run\" Session=\"sp\" Type=\"3\"/>";
inline constexpr int kTagCount = 3;

inline std::string spConfig(const std::string& brokers, const std::string& attrs)
{
    return "<Options><BrokerList>" + brokers
        + "</BrokerList><SessionList><Session Name=\"sp\" Direction=\"PUB\" Broker=\"P\" PayloadType=\"SPARKPLUG\" "
          "GroupId=\"plant\" EdgeNodeId=\"line1\" "
        + attrs + "/></SessionList><Tags>" + kTags + "</Tags></Options>";
}

inline SparkplugPayload decoded(const ReceivedMessage& m)
{
    SparkplugPayload p;
    std::string why;
    EXPECT_TRUE(decodeSparkplug(m.payload.data(), m.payload.size(), p, why)) << m.topic << ": " << why;
    return p;
}

// The bdSeq metric of a birth or death; -1 when it has none.
inline long long bdSeqOf(const ReceivedMessage& m)
{
    for (const SparkplugMetric& metric : decoded(m).metrics)
        if (metric.hasName && metric.name == "bdSeq")
            return static_cast<long long>(metric.value.bits);
    return -1;
}

// A watcher of one broker's Sparkplug topics.
class Watcher
{
public:
    explicit Watcher(const MosquittoBroker& broker, const std::string& id)
    {
        EXPECT_TRUE(client_.connect(broker.uri(), id)) << client_.lastError();
        EXPECT_TRUE(client_.subscribe("spBv1.0/plant/#", 1));
    }

    std::vector<ReceivedMessage> on(const std::string& topic) const
    {
        std::vector<ReceivedMessage> out;
        for (const ReceivedMessage& m : client_.messages())
            if (m.topic == topic)
                out.push_back(m);
        return out;
    }

    // Waits until `n` messages on `topic` have arrived; returns them all.
    std::vector<ReceivedMessage> waitOn(const std::string& topic, size_t n, std::chrono::milliseconds timeout) const
    {
        waitUntil([&] { return on(topic).size() >= n; }, timeout);
        return on(topic);
    }

    std::vector<ReceivedMessage> all() const { return client_.messages(); }
    void clear() { client_.clear(); }
    TestClient& client() { return client_; }

private:
    TestClient client_;
};

} // namespace sparkplugtest
