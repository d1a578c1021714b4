// Subscribing sessions whose Topic is a wildcard filter or a shared
// subscription: every matching message is decoded for the session's tags,
// and the members of one share group split a stream between them.
#include <gtest/gtest.h>

#include <set>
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

class SharedSubscription : public DriverFixture
{
protected:
    // Every value that arrived on tag k since the last call.
    std::vector<double> drain(int k)
    {
        std::vector<ExternTagData> out;
        driver_.readTagBuffer(k, out);
        std::vector<double> values;
        for (const ExternTagData& d : out)
            if (d.quality == 0)
                values.push_back(d.value);
        return values;
    }
};

TEST_F(SharedSubscription, WildcardsDecodeEveryMatchAndAShareGroupSplitsTheStream)
{
    MosquittoBroker broker;
    const std::vector<std::pair<std::string, std::string>> sessions = {
        { "plus", "plant/+/temp" },
        { "hash", "plant/#" },
        { "shareA", "$share/g/plant/+/temp" },
        { "shareB", "$share/g/plant/+/temp" },
    };
    std::string xml;
    std::string tags;
    for (const auto& [name, topic] : sessions) {
        xml += "<Session Name=\"" + name + "\" Direction=\"SUB\" Broker=\"P\" Topic=\"" + topic
            + "\" QoS=\"1\" MaxQueueSize=\"1000\"/>";
        tags += "<Tag Session=\"" + name + "\" JSONPath=\"seq\"/>";
    }
    startDriver("<Options><BrokerList>" + brokerXml("P", broker.port(), "ProtocolVersion=\"5\"")
            + "</BrokerList><SessionList>" + xml + "</SessionList><Tags>" + tags + "</Tags></Options>",
        4);
    for (const auto& s : sessions)
        ASSERT_TRUE(log_->waitFor("[Session " + s.first + "] subscribed to '" + s.second + "'", 10s));

    TestClient feeder;
    ASSERT_TRUE(feeder.connect(broker.uri(), "feeder")) << feeder.lastError();
    constexpr int kMessages = 60;
    for (int i = 1; i <= kMessages; ++i) {
        const std::string line = i % 2 == 0 ? "line1" : "line2";
        ASSERT_TRUE(feeder.publish("plant/" + line + "/temp", "{\"seq\":" + std::to_string(i) + "}", 1));
    }
    // Not a match for `plus` or the group: one level too deep.
    ASSERT_TRUE(feeder.publish("plant/line1/temp/raw", "{\"seq\":1000}", 1));

    // The session records count arrivals; the tag queues hold every value
    // (MaxQueueSize 1000), drained once all have come.
    auto received = [](int k) { return g_sessions[k].receiveCount.load(); };
    ASSERT_TRUE(waitUntil([&] { return received(2) + received(3) >= kMessages && received(1) >= kMessages + 1u; }, 10s))
        << received(2) << " + " << received(3);
    std::this_thread::sleep_for(300ms); // anything late would be a duplicate
    std::vector<double> got[4];
    for (int k = 0; k < 4; ++k)
        got[k] = drain(k);

    std::vector<double> expected;
    for (int i = 1; i <= kMessages; ++i)
        expected.push_back(i);
    EXPECT_EQ(got[0], expected) << "a + filter decodes every matching message, in order";
    std::vector<double> withDeep = expected;
    withDeep.push_back(1000);
    EXPECT_EQ(got[1], withDeep) << "a # filter decodes every message below it";

    // The group: every message to exactly one member, both members used.
    std::multiset<double> shared(got[2].begin(), got[2].end());
    shared.insert(got[3].begin(), got[3].end());
    EXPECT_EQ(shared, std::multiset<double>(expected.begin(), expected.end()));
    EXPECT_GT(got[2].size(), 0u);
    EXPECT_GT(got[3].size(), 0u);
    RecordProperty("shareA", static_cast<int>(got[2].size()));
    RecordProperty("shareB", static_cast<int>(got[3].size()));
}

} // namespace
