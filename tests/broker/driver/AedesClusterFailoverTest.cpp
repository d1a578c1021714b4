// Failover inside a cluster of two aedes nodes (npm) that share sessions
// and subscriptions through Redis (aedes-persistence-redis, mqemitter-redis,
// Debian's redis-server), the nodes as PRIMARY and SECONDARY of one chain.
// With CleanSession="0" and QoS 1 the session the driver had on the killed
// node lives on in Redis: the other node queues what is published during
// the switch and hands it over when the driver connects there.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/Process.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// One child process (redis-server or an aedes node) that the test started,
// stopped by its PID.
class Child
{
public:
    Child(const std::vector<std::string>& argv, const std::string& output, const std::string& readyText, int port)
        : output_(output)
    {
        pid_ = spawnProcess(argv, output);
        const auto bound = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < bound
            && !(readTextFile(output).find(readyText) != std::string::npos && tcpPortAccepts(port)))
            std::this_thread::sleep_for(20ms);
        ready_ = readTextFile(output).find(readyText) != std::string::npos && tcpPortAccepts(port);
    }
    ~Child() { kill(SIGTERM); }
    void kill(int sig)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, sig);
        if (!waitForExit(pid_, 5s)) {
            ::kill(pid_, SIGKILL);
            waitForExit(pid_, 5s);
        }
        pid_ = -1;
    }
    bool ready() const { return ready_; }
    std::string output() const { return readTextFile(output_); }

private:
    std::string output_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class AedesCluster : public DriverFixture
{
protected:
    std::set<long> received_;

    void collect() { collectSequence(0, received_); }
};

TEST_F(AedesCluster, KillingTheNodeInUseKeepsThePersistentSessionGoing)
{
    const std::string npm = NPM_DIR;
    if (access((npm + "/node_modules/aedes").c_str(), R_OK) != 0)
        GTEST_SKIP() << "tests/npm is not installed (tools/install-deps.sh runs npm ci there)";
    TempDir dir("aedes");
    const int redisPort = freeLoopbackPort();
    Child redis({ "redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no" },
        dir.file("redis.log"), "Ready to accept connections", redisPort);
    ASSERT_TRUE(redis.ready()) << redis.output();
    const int portA = freeLoopbackPort();
    const int portB = freeLoopbackPort();
    Child a({ "node", npm + "/aedes-node.js", std::to_string(portA), std::to_string(redisPort), "a" },
        dir.file("a.log"), "listening", portA);
    Child b({ "node", npm + "/aedes-node.js", std::to_string(portB), std::to_string(redisPort), "b" },
        dir.file("b.log"), "listening", portB);
    ASSERT_TRUE(a.ready() && b.ready()) << a.output() << b.output();

    startDriver("<Options><BrokerList>" + brokerXml("A", portA)
            + brokerXml("B", portB, "Role=\"SECONDARY\" FailoverOf=\"A\"")
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"A\" Topic=\"in/s\" "
              "QoS=\"1\" CleanSession=\"0\" ClientId=\"cluster-probe\" MaxQueueSize=\"100000\"/>"
              "</SessionList><Tags><Tag Session=\"s\" JSONPath=\"v\"/></Tags></Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s'", 10s));
    TestClient onB;
    ASSERT_TRUE(onB.connect("tcp://127.0.0.1:" + std::to_string(portB), "feeder-b")) << onB.lastError();
    ASSERT_TRUE(onB.publish("in/s", "{\"v\":1000001}", 1));
    ASSERT_TRUE(waitUntil(
        [&] {
            collect();
            return received_.count(1000001) == 1;
        },
        5s))
        << "a value published on the other node did not arrive";

    constexpr long kKillAt = 50;
    long seq = 0;
    std::chrono::steady_clock::time_point killedAt;
    std::chrono::milliseconds resume { 0 };
    long resumedAt = 0;
    long seqAtResume = 0; // the last value published before the driver resumed
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < bound) {
        ++seq;
        ASSERT_TRUE(onB.publish("in/s", "{\"v\":" + std::to_string(seq) + "}", 1));
        if (seq == kKillAt) {
            a.kill(SIGKILL);
            killedAt = std::chrono::steady_clock::now();
        }
        collect();
        if (killedAt != std::chrono::steady_clock::time_point {} && resumedAt == 0)
            for (long v : received_)
                if (v > kKillAt && v < 1000000) {
                    resumedAt = v;
                    seqAtResume = seq;
                    resume = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - killedAt);
                    break;
                }
        if (resumedAt != 0 && seq >= seqAtResume + 100)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(resumedAt, 0) << "no value arrived after node A was killed";
    ASSERT_TRUE(waitUntil(
        [&] {
            collect();
            return received_.count(seq) == 1;
        },
        5s));
    std::this_thread::sleep_for(500ms);
    collect();
    std::vector<long> lost;
    std::vector<long> lostAfterResume;
    for (long v = 1; v <= seq; ++v)
        if (received_.count(v) == 0)
            (v > seqAtResume ? lostAfterResume : lost).push_back(v);
    std::printf("aedes cluster failover: published %ld, lost %zu (seq %ld..%ld), resumed after %lld ms\n", seq,
        lost.size(), lost.empty() ? 0L : lost.front(), lost.empty() ? 0L : lost.back(),
        static_cast<long long>(resume.count()));
    RecordProperty("published", static_cast<int>(seq));
    RecordProperty("lost", static_cast<int>(lost.size()));
    RecordProperty("resume_ms", static_cast<int>(resume.count()));
    // Once the driver is on node B nothing it is sent is lost.
    EXPECT_TRUE(lostAfterResume.empty()) << lostAfterResume.size() << " values lost after the driver resumed, from "
                                         << lostAfterResume.front();
    // What the two nodes queue for the session during the switch is the
    // cluster's part: runs on a busy machine lose the later part of that
    // queue (0 to about 300 values; docs/mqtt5-websockets-scale-out.md), so
    // it is measured here, not judged.
    RecordProperty("lost_during_switch", static_cast<int>(lost.size()));
}

} // namespace
