// Failover inside a cluster of two aedes nodes (npm) that share sessions
// and subscriptions through Redis (aedes-persistence-redis, mqemitter-redis,
// Debian's redis-server), the nodes as PRIMARY and SECONDARY of one chain.
// With CleanSession="0" and QoS 1 the session the driver had on the killed
// node lives on in Redis: the other node queues what is published during
// the switch and hands it over when the driver connects there.
//
// The same switch is run with MQTT.js in the driver's place
// (tests/npm/cluster-subscriber.js), so that what the cluster itself loses
// shows apart from what the driver would. A value that did not arrive is
// looked up on the session's queue in Redis (tests/npm/queued-values.js) and
// in the nodes' logs of acknowledgements: one still queued was not
// acknowledged, and the cluster sends it again when the session next
// connects, as QoS 1 promises; one the subscriber acknowledged it lost; one
// neither queued nor acknowledged the cluster lost without sending it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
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

const std::string kNpm = NPM_DIR;
// The value that shows a subscriber is served from the other node; above
// every sequence number.
constexpr long kProbe = 1000001;

// One child process (redis-server, an aedes node, the MQTT.js subscriber)
// that the test started, stopped by its PID.
class Child
{
public:
    Child(const std::vector<std::string>& argv, const std::string& output, const std::string& readyText, int port)
        : output_(output)
    {
        pid_ = spawnProcess(argv, output);
        const auto bound = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < bound && !isReady(readyText, port))
            std::this_thread::sleep_for(20ms);
        ready_ = isReady(readyText, port);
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
    bool isReady(const std::string& readyText, int port) const
    {
        return readTextFile(output_).find(readyText) != std::string::npos && (port == 0 || tcpPortAccepts(port));
    }

    std::string output_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string listed(const std::vector<long>& values);

// What one switch from the killed node to the other did to the stream.
struct SwitchResult {
    long published = 0;
    std::vector<long> lostDuringSwitch; // published before the subscriber resumed
    std::vector<long> lostAfterResume;
    std::vector<long> heldByCluster; // of both: unacknowledged, still on the session's queue
    std::vector<long> lostAfterAck; // of both: acknowledged by the subscriber, not received
    std::vector<long> neverSent; // of both: neither queued nor acknowledged: the cluster's loss
    std::chrono::milliseconds resume { 0 };
    bool resumed = false;
    bool lastArrived = false;
};

class AedesCluster : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        if (access((kNpm + "/node_modules/aedes").c_str(), R_OK) != 0)
            GTEST_SKIP() << "tests/npm is not installed (tools/install-deps.sh runs npm ci there)";
        redisPort_ = freeLoopbackPort();
        const int redisPort = redisPort_;
        redis_ = std::make_unique<Child>(std::vector<std::string> { "redis-server", "--port", std::to_string(redisPort),
                                             "--bind", "127.0.0.1", "--save", "", "--appendonly", "no" },
            dir_.file("redis.log"), "Ready to accept connections", redisPort);
        ASSERT_TRUE(redis_->ready()) << redis_->output();
        portA_ = freeLoopbackPort();
        portB_ = freeLoopbackPort();
        a_ = startNode(portA_, redisPort, "a");
        b_ = startNode(portB_, redisPort, "b");
        ASSERT_TRUE(a_->ready() && b_->ready()) << a_->output() << b_->output();
        ASSERT_TRUE(onB_.connect("tcp://127.0.0.1:" + std::to_string(portB_), "feeder-b")) << onB_.lastError();
    }

    std::unique_ptr<Child> startNode(int port, int redisPort, const std::string& id)
    {
        return std::make_unique<Child>(std::vector<std::string> { "node", kNpm + "/aedes-node.js", std::to_string(port),
                                           std::to_string(redisPort), id },
            dir_.file(id + ".log"), "listening", port);
    }

    // A node answers SUBACK before its Redis subscription carries messages
    // from the other node, so the probe value is sent again until it arrives.
    bool probeArrives(const std::function<void(std::set<long>&)>& collect)
    {
        std::set<long> got;
        for (int i = 0; i < 20; ++i) {
            if (!onB_.publish("in/s", "{\"v\":" + std::to_string(kProbe) + "}", 1))
                return false;
            if (waitUntil(
                    [&] {
                        collect(got);
                        return got.count(kProbe) == 1;
                    },
                    500ms))
                return true;
        }
        return false;
    }

    // Publishes sequence-numbered QoS 1 values on node B every 20 ms, kills
    // node A (the subscriber's) after the 50th, and goes on until 100 values
    // after the first one published after the kill reached the subscriber.
    // collect() adds what the subscriber (clientId) has received to the set.
    SwitchResult runSwitch(const std::string& clientId, const std::function<void(std::set<long>&)>& collect)
    {
        constexpr long kKillAt = 50;
        SwitchResult r;
        std::set<long> received;
        std::chrono::steady_clock::time_point killedAt;
        long seqAtResume = 0; // the last value published before the subscriber resumed
        long& seq = r.published;
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < bound) {
            ++seq;
            if (!onB_.publish("in/s", "{\"v\":" + std::to_string(seq) + "}", 1)) {
                ADD_FAILURE() << "the feeder could not publish on node B: " << onB_.lastError();
                return r;
            }
            if (seq == kKillAt) {
                a_->kill(SIGKILL);
                killedAt = std::chrono::steady_clock::now();
            }
            collect(received);
            const auto after = received.upper_bound(kKillAt);
            if (seq > kKillAt && !r.resumed && after != received.end() && *after < kProbe) {
                r.resumed = true;
                seqAtResume = seq;
                r.resume = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - killedAt);
            }
            if (r.resumed && seq >= seqAtResume + 100)
                break;
            std::this_thread::sleep_for(20ms);
        }
        if (!r.resumed)
            return r;
        r.lastArrived = waitUntil(
            [&] {
                collect(received);
                return received.count(seq) == 1;
            },
            5s);
        // Values still on their way from the node's queue get a while longer.
        waitUntil(
            [&] {
                collect(received);
                return static_cast<long>(received.size()) >= seq;
            },
            3s);
        const std::set<long> held = queuedOnCluster(clientId);
        const std::set<long> acked = ackedBy(clientId);
        for (long v = 1; v <= seq; ++v) {
            if (received.count(v) != 0)
                continue;
            (v > seqAtResume ? r.lostAfterResume : r.lostDuringSwitch).push_back(v);
            if (held.count(v) != 0)
                r.heldByCluster.push_back(v);
            else
                (acked.count(v) != 0 ? r.lostAfterAck : r.neverSent).push_back(v);
        }
        return r;
    }

    // The values the client acknowledged to either node, from their logs.
    std::set<long> ackedBy(const std::string& clientId) const
    {
        std::set<long> values;
        const std::string head = "client " + clientId + " acked ";
        for (const Child* node : { a_.get(), b_.get() }) {
            std::istringstream in(node->output());
            std::string line;
            while (std::getline(in, line)) {
                const size_t at = line.find(head);
                if (at != std::string::npos)
                    values.insert(std::atol(line.c_str() + at + head.size()));
            }
        }
        return values;
    }

    // The values on the session's outgoing queue in Redis: published for it
    // and not yet acknowledged by it.
    std::set<long> queuedOnCluster(const std::string& clientId)
    {
        const CommandResult out
            = runCommand({ "node", kNpm + "/queued-values.js", std::to_string(redisPort_), clientId });
        EXPECT_EQ(out.exitCode, 0) << "could not read the session's queue: " << out.output;
        std::set<long> values;
        std::istringstream in(out.output);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("v ", 0) == 0)
                values.insert(std::stol(line.substr(2)));
        return values;
    }

    void report(const char* who, const SwitchResult& r)
    {
        const std::vector<long>& lost = r.lostDuringSwitch;
        std::printf("aedes cluster failover (%s): published %ld, lost during the switch %zu (seq %ld..%ld), after "
                    "resuming %zu; of both unacknowledged on the queue %zu, acknowledged %zu, never sent %zu; "
                    "resumed after %lld ms\n",
            who, r.published, lost.size(), lost.empty() ? 0L : lost.front(), lost.empty() ? 0L : lost.back(),
            r.lostAfterResume.size(), r.heldByCluster.size(), r.lostAfterAck.size(), r.neverSent.size(),
            static_cast<long long>(r.resume.count()));
        RecordProperty("published", static_cast<int>(r.published));
        RecordProperty("lost_during_switch", static_cast<int>(lost.size()));
        RecordProperty("lost_after_resume", static_cast<int>(r.lostAfterResume.size()));
        RecordProperty("held_by_cluster", static_cast<int>(r.heldByCluster.size()));
        RecordProperty("lost_after_ack", static_cast<int>(r.lostAfterAck.size()));
        RecordProperty("never_sent", static_cast<int>(r.neverSent.size()));
        if (!r.neverSent.empty())
            std::printf("the cluster lost %zu values without sending them (%s); node B:\n%s\n", r.neverSent.size(),
                listed(r.neverSent).c_str(), b_->output().c_str());
        RecordProperty("resume_ms", static_cast<int>(r.resume.count()));
    }

    TempDir dir_ { "aedes" };
    std::unique_ptr<Child> redis_, a_, b_;
    int redisPort_ = 0, portA_ = 0, portB_ = 0;
    TestClient onB_;
};

std::string listed(const std::vector<long>& values)
{
    std::ostringstream out;
    for (size_t i = 0; i < values.size() && i < 20; ++i)
        out << values[i] << ' ';
    return out.str();
}

// The subscriber's own lines without its values.
std::string nonValueLines(const std::string& text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("v ", 0) != 0)
            out += line + "\n";
    return out;
}

TEST_F(AedesCluster, KillingTheNodeInUseKeepsThePersistentSessionGoing)
{
    // The chain from one node to the other; the same session either way.
    const auto config = [&](int first, int second) {
        return "<Options><BrokerList>" + brokerXml("A", first)
            + brokerXml("B", second, "Role=\"SECONDARY\" FailoverOf=\"A\"")
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"A\" Topic=\"in/s\" "
              "QoS=\"1\" CleanSession=\"0\" ClientId=\"cluster-probe\" MaxQueueSize=\"100000\"/>"
              "</SessionList><Tags><Tag Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
    };
    startDriver(config(portA_, portB_), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s'", 10s));
    std::set<long> received;
    const auto collect = [&](std::set<long>& into) {
        collectSequence(0, received);
        into.insert(received.begin(), received.end());
    };
    ASSERT_TRUE(probeArrives(collect)) << "a value published on the other node did not arrive";

    const SwitchResult r = runSwitch("cluster-probe", collect);
    report("driver", r);
    ASSERT_TRUE(r.resumed) << "no value arrived after node A was killed";
    EXPECT_TRUE(r.lastArrived) << "the last value published did not arrive";
    // A value the driver acknowledged is on the host's queue. What the
    // cluster lost without sending it is its own figure, printed above.
    EXPECT_TRUE(r.lostAfterAck.empty()) << r.lostAfterAck.size()
                                        << " values the driver acknowledged did not reach the host: "
                                        << listed(r.lostAfterAck) << "\nnode B:\n"
                                        << b_->output();
    if (r.heldByCluster.empty())
        return;
    // What node B keeps unacknowledged on the session's queue comes with the
    // session's next connect, so the switch lost nothing for good.
    std::printf("node B kept %zu values unacknowledged on the session's queue:\n%s\n", r.heldByCluster.size(),
        b_->output().c_str());
    stopDriver();
    startDriver(config(portB_, portA_), 1);
    EXPECT_TRUE(waitUntil(
        [&] {
            collectSequence(0, received);
            return std::all_of(
                r.heldByCluster.begin(), r.heldByCluster.end(), [&](long v) { return received.count(v) == 1; });
        },
        15s))
        << "values node B kept queued did not arrive when the session connected again";
}

// MQTT.js through the same switch. With resubscribe it subscribes again on
// node B although the session is present, as the driver does; without it it
// relies on the session as MQTT.js does by default.
class AedesClusterMqttJs : public AedesCluster, public testing::WithParamInterface<bool>
{
};

TEST_P(AedesClusterMqttJs, KillingTheNodeInUseKeepsThePersistentSessionGoing)
{
    const bool resubscribe = GetParam();
    // The driver reaches node B about 11.2 s after the kill: a retry of the
    // dead node after ReconnectInterval, then its 10 s connect wait.
    const std::string out = dir_.file("mqttjs.log");
    Child js({ "node", kNpm + "/cluster-subscriber.js", std::to_string(portA_), std::to_string(portB_),
                 "cluster-probe-js", "in/s", "11000", resubscribe ? "1" : "0" },
        out, "subscribed " + std::to_string(portA_), 0);
    ASSERT_TRUE(js.ready()) << js.output();
    // The parser keeps its place in the output across calls: a line is read
    // once it is complete.
    size_t readTo = 0;
    auto collect = [&](std::set<long>& into) {
        const std::string text = readTextFile(out);
        size_t end;
        while ((end = text.find('\n', readTo)) != std::string::npos) {
            const std::string line = text.substr(readTo, end - readTo);
            readTo = end + 1;
            if (line.rfind("v ", 0) == 0)
                into.insert(std::stol(line.substr(2)));
        }
    };
    ASSERT_TRUE(probeArrives(collect)) << "a value published on the other node did not reach MQTT.js: " << js.output();

    const SwitchResult r = runSwitch("cluster-probe-js", collect);
    report(resubscribe ? "MQTT.js, subscribing again" : "MQTT.js", r);
    ASSERT_TRUE(r.resumed) << "no value reached MQTT.js after node A was killed: " << js.output();
    // The cluster's part is to hand the session over; on a loaded machine
    // MQTT.js now and then reports "connack timeout" for a CONNACK node B
    // logged as sent within milliseconds, and leaves the values it was sent
    // unacknowledged on the queue.
    EXPECT_NE(b_->output().find("client cluster-probe-js connack rc=0 sessionPresent=1"), std::string::npos)
        << "node B did not hand MQTT.js its session:\n"
        << b_->output() << "\nMQTT.js:\n"
        << nonValueLines(js.output());
    if (js.output().find("connected " + std::to_string(portB_)) == std::string::npos)
        std::printf("MQTT.js did not take node B's CONNACK: %s\nnode B:\n%s\n", nonValueLines(js.output()).c_str(),
            b_->output().c_str());
    EXPECT_TRUE(r.lostAfterAck.empty()) << r.lostAfterAck.size()
                                        << " values MQTT.js acknowledged did not reach its output: "
                                        << listed(r.lostAfterAck);
    // The values left unacknowledged on the queue and those the cluster never
    // sent are recorded above and compared in docs/mqtt5-websockets-scale-out.md.
}

INSTANTIATE_TEST_SUITE_P(Resubscribe, AedesClusterMqttJs, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "subscribing_again" : "on_its_session"; });

} // namespace
