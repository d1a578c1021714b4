// Which protocol version a session asks for, and what happens when a broker
// refuses it: 3.1.1 exactly (a refusal for any other reason is logged as the
// broker gave it and costs one connection), 3.1 only after the broker
// refused 3.1.1 itself, and a broker refusing MQTT 5 moves the chain on.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

class ProtocolVersion : public DriverFixture
{
};

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// mosquitto applies 3.1's 23-byte limit to client ids of 3.1 CONNECTs: a
// 3.1 retry of a refused 3.1.1 CONNECT would be refused as "identifier
// rejected" (2) and hide the wrong password.
TEST_F(ProtocolVersion, WrongPasswordWithALongClientIdIsLoggedAsTheBrokerRefusedIt)
{
    BrokerOptions o;
    o.passwordAuth = true;
    o.user = "plant";
    o.password = "right";
    MosquittoBroker broker(o);
    const std::string clientId = "line-7-packaging-cell-controller-01"; // 35 bytes
    startDriver("<Options><BrokerList>" + brokerXml("P", broker.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" "
              "ClientId=\""
            + clientId
            + "\" Username=\"plant\" Password=\"wrong\"/></SessionList><Tags><Tag Session=\"s\" "
              "JSONPath=\"v\"/></Tags></Options>",
        1);
    // mosquitto answers a wrong password with 5 (not authorized).
    // Two attempts: the refusal, the 10 s connect wait, the next attempt.
    ASSERT_TRUE(log_->waitFor("[Session s] connect failed rc=5", 25s, 2));
    stopDriver();
    const std::string log = log_->text();
    EXPECT_EQ(log.find("connect failed rc=2"), std::string::npos) << "a 3.1 retry's answer was logged";
    const std::string brokerLog = broker.logText();
    // One CONNECT per connection, each refused for the password: no 3.1
    // retry follows any of them (the library's own retries included).
    const size_t refusals = occurrences(brokerLog, "Sending CONNACK to 127.0.0.1 (0, 5)");
    const size_t connections = occurrences(brokerLog, "New connection from 127.0.0.1")
        - occurrences(brokerLog, "Client <unknown> closed its connection."); // readiness probes
    EXPECT_GE(refusals, 2u);
    EXPECT_GE(connections, refusals);
    EXPECT_LE(connections, refusals + 1) << brokerLog; // one may be in flight at the stop
    EXPECT_EQ(occurrences(brokerLog, "Sending CONNACK to 127.0.0.1 (0, 2)"), 0u) << brokerLog;
    const size_t failures = occurrences(log, "[Session s] connect failed rc=5");
    RecordProperty("refusals", static_cast<int>(failures));
    RecordProperty("broker_refusals", static_cast<int>(refusals));
}

TEST_F(ProtocolVersion, BrokerRefusingTheVersionItselfIsAskedAgainAs31)
{
    std::mutex mutex;
    std::vector<int> levels; // mutex; one per CONNECT
    FakeBroker fake([&](FakeConnection& c) {
        const std::optional<WirePacket> connect = c.readPacket(3s);
        if (!connect || connect->type() != kConnect)
            return;
        const int level = mqttwire::connectProtocolLevel(*connect).value_or(-1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            levels.push_back(level);
        }
        c.send(mqttwire::connack(level == 3 ? 0 : 1));
        c.drain(level == 3 ? 20s : 1s);
    });
    startDriver("<Options><BrokerList>" + brokerXml("P", fake.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"P\" Topic=\"t\"/>"
              "</SessionList><Tags/></Options>",
        0);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s));
    const std::string log = log_->text();
    const size_t refused = log.find("[Session s] connect failed rc=1");
    const size_t retry = log.find("[Session s] broker refused MQTT 3.1.1 \u2014 retrying as MQTT 3.1");
    const size_t connected = log.find("[Session s] connected to broker");
    EXPECT_LT(refused, retry);
    EXPECT_LT(retry, connected);
    EXPECT_EQ(log.find("connect timeout"), std::string::npos) << "the refusal ends the wait";
    stopDriver();
    fake.stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[0], 4);
    EXPECT_EQ(levels.back(), 3);
}

// A broker that speaks only 3.1.1 answers a v5 CONNECT with return code 1; a
// v5-aware one that will not serve 5 answers reason 0x84. Either way the
// session says so and goes on to the next broker of its chain at once.
TEST_F(ProtocolVersion, BrokerRefusingMqtt5MovesTheChainOn)
{
    struct Row {
        std::string name;
        std::string connack;
    };
    const std::vector<Row> rows = {
        { "rc1", mqttwire::connack(1) },
        { "r84", mqttwire::frame(0x20, std::string("\x00\x84\x00", 3)) },
    };
    MosquittoBroker secondary;
    std::vector<std::unique_ptr<FakeBroker>> fakes;
    std::string brokers, sessions;
    for (const Row& r : rows) {
        const std::string answer = r.connack;
        fakes.push_back(std::make_unique<FakeBroker>([answer](FakeConnection& c) {
            if (!c.readPacket(3s))
                return;
            c.send(answer);
            c.drain(1s);
        }));
        brokers += brokerXml("P" + r.name, fakes.back()->port(), "ProtocolVersion=\"5\"")
            + brokerXml("S" + r.name, secondary.port(), "Role=\"SECONDARY\" FailoverOf=\"P" + r.name + "\"");
        sessions += "<Session Name=\"" + r.name + "\" Direction=\"PUB\" Broker=\"P" + r.name + "\" Topic=\"t\"/>";
    }
    startDriver(
        "<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags/></Options>",
        0);
    for (const Row& r : rows) {
        EXPECT_TRUE(log_->waitFor("[Session " + r.name + "] broker refuses MQTT 5", 5s)) << r.name;
        // Well inside the 10 s connect wait: the refusal itself moved it on.
        EXPECT_TRUE(log_->waitFor(
            "[Session " + r.name + "] connecting to tcp://127.0.0.1:" + std::to_string(secondary.port()), 5s))
            << r.name;
        EXPECT_TRUE(log_->waitFor("[Session " + r.name + "] connected to broker", 5s)) << r.name;
    }
    EXPECT_EQ(log_->text().find("connect timeout"), std::string::npos);
}

} // namespace
