// Failover inside a real two-node set-up: two mosquitto brokers bridged to
// each other as PRIMARY and SECONDARY of one chain. Values published on
// either node reach the driver; when the node in use is killed the session
// continues on the other, and what is lost during the switch is counted.
//
// The loss is inherent to this set-up: bridged brokers forward messages but
// share no sessions, so nothing queues for the driver on the surviving node
// until its session there has subscribed. Every message published after
// that arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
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

class BridgedFailover : public DriverFixture
{
protected:
    std::set<long> received_;

    void collect() { collectSequence(0, received_); }
};

TEST_F(BridgedFailover, KillingTheNodeInUseLosesOnlyWhatWasPublishedBeforeTheOtherNodeServes)
{
    MosquittoBroker a;
    BrokerOptions bo;
    bo.extraConfig = { "connection to-a", "address 127.0.0.1:" + std::to_string(a.port()), "topic in/# both 1",
        "try_private true", "cleansession true", "restart_timeout 1" };
    MosquittoBroker b(bo);
    const std::string config = "<Options><BrokerList>" + brokerXml("A", a.port())
        + brokerXml("B", b.port(), "Role=\"SECONDARY\" FailoverOf=\"A\"")
        + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"A\" "
          "Topic=\"in/s\" QoS=\"1\" MaxQueueSize=\"100000\"/></SessionList>"
          "<Tags><Tag Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
    // The bridge is up once a message published on B reaches a client on A.
    TestClient onA;
    ASSERT_TRUE(onA.connect(a.uri(), "probe-a")) << onA.lastError();
    ASSERT_TRUE(onA.subscribe("in/probe", 1));
    TestClient onB;
    ASSERT_TRUE(onB.connect(b.uri(), "feeder-b")) << onB.lastError();
    ASSERT_TRUE(waitUntil(
        [&] {
            onB.publish("in/probe", "x", 1);
            return onA.waitForTopic("in/probe", 200ms).has_value();
        },
        15s))
        << "the bridge did not come up\n"
        << b.logText();
    startDriver(config, 1);
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s'", 10s));

    // Both nodes reach the driver while A serves it.
    TestClient feederA;
    ASSERT_TRUE(feederA.connect(a.uri(), "feeder-a")) << feederA.lastError();
    ASSERT_TRUE(feederA.publish("in/s", "{\"v\":1000001}", 1));
    ASSERT_TRUE(onB.publish("in/s", "{\"v\":1000002}", 1));
    ASSERT_TRUE(waitUntil(
        [&] {
            collect();
            return received_.count(1000001) == 1 && received_.count(1000002) == 1;
        },
        5s))
        << "a value published on one of the nodes did not arrive";

    // A steady stream on B, one message every 20 ms; A is killed at 50.
    constexpr long kKillAt = 50;
    constexpr long kAfterResume = 100;
    long seq = 0;
    long firstAfterKill = 0;
    std::chrono::steady_clock::time_point killedAt;
    std::chrono::milliseconds resume { 0 };
    const auto bound = std::chrono::steady_clock::now() + 60s;
    long resumedAt = 0;
    while (std::chrono::steady_clock::now() < bound) {
        ++seq;
        ASSERT_TRUE(onB.publish("in/s", "{\"v\":" + std::to_string(seq) + "}", 1));
        if (seq == kKillAt) {
            a.kill();
            killedAt = std::chrono::steady_clock::now();
            firstAfterKill = seq + 1;
        }
        collect();
        if (firstAfterKill != 0 && resumedAt == 0) {
            for (long v : received_)
                if (v >= firstAfterKill && v < 1000000) {
                    resumedAt = v;
                    resume = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - killedAt);
                    break;
                }
        }
        if (resumedAt != 0 && seq >= resumedAt + kAfterResume)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(resumedAt, 0) << "no value arrived after A was killed";
    std::this_thread::sleep_for(500ms);
    collect();
    EXPECT_NE(
        log_->text().find("[Session s] connecting to tcp://127.0.0.1:" + std::to_string(b.port())), std::string::npos);

    // What was lost is one run of numbers around the switch; everything
    // before the kill that A had delivered and everything after B served
    // arrived.
    std::vector<long> lost;
    for (long v = 1; v <= seq; ++v)
        if (received_.count(v) == 0)
            lost.push_back(v);
    for (long v : lost) {
        EXPECT_GE(v, kKillAt - 5) << "lost before the switch";
        EXPECT_LT(v, resumedAt) << "lost after the driver resumed on B";
    }
    RecordProperty("published", static_cast<int>(seq));
    RecordProperty("lost", static_cast<int>(lost.size()));
    RecordProperty("resume_ms", static_cast<int>(resume.count()));
    std::printf("bridged failover: published %ld, lost %zu (seq %ld..%ld), resumed after %lld ms\n", seq, lost.size(),
        lost.empty() ? 0L : lost.front(), lost.empty() ? 0L : lost.back(), static_cast<long long>(resume.count()));
}

} // namespace
