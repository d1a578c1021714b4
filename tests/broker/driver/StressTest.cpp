// Everything at once, for a bounded time: eight host threads calling the four
// tag operations back to back, a feeder publishing thousands of messages a
// second, the broker stopped and started every two seconds and the driver
// itself stopped and started every five. The test looks for crashes, hangs
// (a watchdog over every host call), values that no writer produced, and a
// final stop that does not end.
//
// The run lasts MQTT_STRESS_SECONDS seconds (20 by default, at least 6).
// Longer runs go straight to the executable, outside ctest's time limit,
// best in the thread-sanitizer build (one command line):
//   MQTT_STRESS_SECONDS=600 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1
//   suppressions=<source>/tests/tsan.supp log_path=/tmp/tsan" build-stress-tsan/StressTest
// The sanitizer writes to standard error, which the fixture captures into the
// driver's log file and never replays when the sanitizer halts the process:
// log_path puts the report in /tmp/tsan.<pid> instead.
// Every measured figure is printed as "FIGURE name=value".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{

constexpr int kHostThreads = 8;
constexpr int kTagsPerSession = 4;
constexpr int kSessions = 4; // p0, p1 publish in mode 0; s0, s1 subscribe
constexpr int kTags = kSessions * kTagsPerSession;
constexpr int kQueueBound = 64;
constexpr int kInboundPerSecond = 4000;
constexpr auto kFlapEvery = 2s;
constexpr auto kRestartEvery = 5s;
constexpr auto kHungCall = 2s;
// A call stuck this long will not come back: the watchdog ends the process
// with a message rather than leaving ctest to time out without one.
constexpr auto kAbandonCall = 30s;

int envInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return std::max(1, std::atoi(text));
}

double msSince(SteadyClock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
}

int64_t steadyNs() { return SteadyClock::now().time_since_epoch() / 1ns; }

void figure(const std::string& name, double value)
{
    std::printf("FIGURE %s=%g\n", name.c_str(), value);
    std::fflush(stdout);
    testing::Test::RecordProperty(name, std::to_string(value));
}

enum Op { kReadTag, kWriteTag, kReadBuffer, kWriteBuffer, kOpCount };
const std::array<const char*, kOpCount> kOpNames = { "readTag", "writeTag", "readTagBuffer", "writeTagBuffer" };

// Written by the host threads, read by the watchdog and the test thread.
struct OpStats {
    std::atomic<uint64_t> calls { 0 };
    std::atomic<int64_t> maxNs { 0 };
};

// The call a host thread is in: its start (0 when between calls) and its op.
// Written by the owning host thread, read by the watchdog.
struct CallSlot {
    std::atomic<int64_t> startNs { 0 };
    std::atomic<int> op { -1 };
};

// Values the writers of this test can produce: non-negative integers below
// 2^31 (host writes, feeder payloads, initial values). Anything else is a
// torn or invented value.
bool saneValue(double v) { return std::isfinite(v) && v >= 0 && v < 2147483648.0 && v == std::floor(v); }

// Only the not-topical and not-in-payload bits ever mark a value.
bool saneQuality(uint8_t q) { return (q & ~0xC0) == 0; }

// A bare MQTT 3.1.1 client on one blocking socket that only publishes at
// QoS 0. The feeder needs thousands of messages a second and a reconnection
// right after every broker restart; a client that waits for the library's
// report of every publish reaches neither. One thread uses an object.
class RawPublisher
{
public:
    RawPublisher() = default;
    ~RawPublisher() { disconnect(); }
    RawPublisher(const RawPublisher&) = delete;
    RawPublisher& operator=(const RawPublisher&) = delete;

    bool connected() const { return fd_ >= 0; }

    // TCP connect, CONNECT (clean session, no keep-alive), accepting CONNACK.
    bool connect(int port, const std::string& clientId)
    {
        disconnect();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        const timeval bound { 1, 0 };
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string body = lengthPrefixed("MQTT") + std::string("\x04\x02\x00\x00", 4) + lengthPrefixed(clientId);
        unsigned char ack[4] = { 0, 0, 0, 0 };
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !sendAll(packet(0x10, body))
            || recv(fd_, ack, sizeof ack, MSG_WAITALL) != static_cast<ssize_t>(sizeof ack) || ack[0] != 0x20
            || ack[3] != 0) {
            disconnect();
            return false;
        }
        return true;
    }

    bool publish(const std::string& topic, const std::string& payload)
    {
        if (sendAll(packet(0x30, lengthPrefixed(topic) + payload)))
            return true;
        disconnect();
        return false;
    }

    void disconnect()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    static std::string lengthPrefixed(const std::string& text)
    {
        return std::string { static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF) } + text;
    }

    static std::string packet(unsigned char type, const std::string& body)
    {
        std::string out(1, static_cast<char>(type));
        size_t left = body.size();
        do {
            unsigned char digit = left % 128;
            left /= 128;
            out += static_cast<char>(left > 0 ? digit | 0x80 : digit);
        } while (left > 0);
        return out + body;
    }

    bool sendAll(const std::string& bytes)
    {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return done == bytes.size();
    }

    int fd_ = -1;
};

class Stress : public DriverFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_->isRunning()) << broker_->lastError();
        testStartMs_ = mqttGetTime();
    }

    // Two mode-0 publishers and two subscribers with small queues, at QoS 0
    // and 1; every session retries its lost broker after a second.
    std::string config() const
    {
        std::string sessions;
        std::string tags;
        const char* names[kSessions] = { "p0", "p1", "s0", "s1" };
        for (int s = 0; s < kSessions; ++s) {
            const bool pub = s < 2;
            sessions += std::string("<Session Name=\"") + names[s] + "\" Broker=\"B\" Direction=\""
                + (pub ? "PUB\" Topic=\"out/" : "SUB\" Topic=\"in/") + names[s] + "\" QoS=\"" + (s % 2 == 0 ? "0" : "1")
                + "\" PublishMode=\"0\" MaxQueueSize=\"" + std::to_string(kQueueBound) + "\"/>";
            for (int k = 0; k < kTagsPerSession; ++k)
                tags += std::string("<Tag Name=\"") + names[s] + "_" + std::to_string(k) + "\" Session=\"" + names[s]
                    + "\" JSONPath=\"" + char('a' + k) + "\" Init=\"" + std::to_string(7 + k) + "\"/>";
        }
        return "<Options><Drv DefaultQuality=\"192\"/><BrokerList>" + brokerXml("B", port_)
            + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>" + tags + "</Tags></Options>";
    }

    void fault(const std::string& what)
    {
        if (faults_.fetch_add(1) >= 10)
            return;
        std::lock_guard<std::mutex> lock(faultMutex_);
        faultTexts_ += what + "\n";
    }

    bool saneTimestamp(int64_t ts) const
    {
        return ts == 0 || (ts >= testStartMs_ - 1000 && ts <= mqttGetTime() + 1000);
    }

    void checkRecord(const char* op, int index, const ExternTagData& d, bool queued)
    {
        if (!saneValue(d.value) || !saneQuality(d.quality) || !saneTimestamp(d.timestamp)
            || (queued && (d.quality != 0 || d.timestamp == 0)))
            fault(std::string(op) + " tag " + std::to_string(index) + ": value " + std::to_string(d.value) + " quality "
                + std::to_string(d.quality) + " timestamp " + std::to_string(d.timestamp)
                + (queued ? " (queued)" : ""));
    }

    void checkRc(const char* op, int index, int rc)
    {
        const bool inRange = index >= 0 && index < kTags;
        if (rc == -1 || (rc == 0 && inRange))
            return;
        fault(std::string(op) + " tag " + std::to_string(index) + " answered " + std::to_string(rc));
    }

    void checkBuffer(int index, int rc, const std::vector<ExternTagData>& buf)
    {
        if (rc == -1) {
            if (!buf.empty())
                fault("readTagBuffer refused tag " + std::to_string(index) + " but left entries");
            return;
        }
        if (index < 0 || index >= kTags || rc < 1 || rc > kQueueBound || buf.size() != static_cast<size_t>(rc)) {
            fault("readTagBuffer tag " + std::to_string(index) + " answered " + std::to_string(rc) + " with "
                + std::to_string(buf.size()) + " entries");
            return;
        }
        for (const ExternTagData& d : buf)
            checkRecord("readTagBuffer", index, d, rc > 1);
        if (rc > 1)
            drainedBatches_.fetch_add(1);
    }

    // The driver call alone, so that the latency figures are the driver's.
    int invoke(Op op, int index, ExternTagData& d, std::vector<ExternTagData>& buf, bool emptyWrite)
    {
        switch (op) {
        case kReadTag:
            return driver_.readTag(index, &d);
        case kWriteTag:
            return driver_.writeTag(index, &d);
        case kReadBuffer:
            return driver_.readTagBuffer(index, buf);
        case kWriteBuffer:
            return driver_.writeTagBuffer(
                index, emptyWrite ? std::vector<ExternTagData> {} : std::vector<ExternTagData> { d, d });
        default:
            return -2;
        }
    }

    void check(Op op, int index, int rc, const ExternTagData& d, const std::vector<ExternTagData>& buf, bool emptyWrite)
    {
        if (op == kReadBuffer) {
            checkBuffer(index, rc, buf);
            return;
        }
        checkRc(kOpNames[op], index, rc);
        if (op == kReadTag && rc == 0)
            checkRecord("readTag", index, d, false);
        if (emptyWrite && rc != -1)
            fault("an empty buffer write was taken");
    }

    void recordLatency(Op op, int64_t took)
    {
        OpStats& st = stats_[op];
        st.calls.fetch_add(1);
        int64_t seen = st.maxNs.load();
        while (took > seen && !st.maxNs.compare_exchange_weak(seen, took)) { }
    }

    void hostThread(int id)
    {
        std::mt19937 rng(static_cast<unsigned>(1000 + id));
        std::vector<ExternTagData> buf;
        uint32_t counter = 0;
        CallSlot& slot = slots_[id];
        while (hosting_.load()) {
            const Op op = static_cast<Op>(rng() % kOpCount);
            const int index = static_cast<int>(rng() % (kTags + 4)) - 2;
            ++counter;
            ExternTagData d { static_cast<double>((static_cast<uint32_t>(id) << 24) | (counter & 0xFFFFFF)), 0, 0 };
            // Every eighth buffer write is empty and must be refused.
            const bool emptyWrite = op == kWriteBuffer && counter % 8 == 0;
            slot.op.store(op);
            const int64_t begin = steadyNs();
            slot.startNs.store(begin);
            const int rc = invoke(op, index, d, buf, emptyWrite);
            const int64_t took = steadyNs() - begin;
            slot.startNs.store(0);
            recordLatency(op, took);
            check(op, index, rc, d, buf, emptyWrite);
        }
    }

    void watchdog()
    {
        while (watching_.load()) {
            const int64_t now = steadyNs();
            for (int i = 0; i < kHostThreads; ++i) {
                const int64_t begin = slots_[i].startNs.load();
                if (begin == 0 || now - begin <= kHungCall / 1ns)
                    continue;
                const int op = slots_[i].op.load();
                if (!watchdogFired_.exchange(true))
                    watchdogText_ = "host thread " + std::to_string(i) + " in " + kOpNames[op] + " for over 2 s";
                if (now - begin > kAbandonCall / 1ns) {
                    // Standard error is the driver's captured log; the verdict goes with the test output.
                    std::printf("watchdog: host thread %d stuck in %s for 30 s\n", i, kOpNames[op]);
                    std::fflush(stdout);
                    std::abort();
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // QoS 0 at a bounded rate to the subscribers' topics; reconnects after
    // every broker restart.
    void feeder(int port, int64_t limit)
    {
        RawPublisher client;
        const auto begin = SteadyClock::now();
        int64_t sent = 0;
        while (feeding_.load() && sent < limit) {
            if (!client.connected() && !client.connect(port, "stress-feeder")) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            const std::string payload = "{\"a\":" + std::to_string(sent) + ",\"b\":" + std::to_string(sent + 1)
                + ",\"c\":" + std::to_string(sent + 2) + ",\"d\":" + std::to_string(sent + 3) + "}";
            if (!client.publish(sent % 2 == 0 ? "in/s0" : "in/s1", payload))
                continue;
            ++sent;
            const auto due = begin + std::chrono::microseconds(sent * 1000000 / kInboundPerSecond);
            if (SteadyClock::now() < due)
                std::this_thread::sleep_until(due);
        }
        inboundSent_.store(sent);
    }

    // Counters of the load that is about to end; a reload clears them.
    void collectSessionCounters()
    {
        for (int s = 0; s < sessionCount(); ++s) {
            received_ += g_sessions[s].receiveCount.load();
            published_ += g_sessions[s].publishCount.load();
        }
    }

    double timedStopMs()
    {
        collectSessionCounters();
        const auto begin = SteadyClock::now();
        driver_.stop();
        return msSince(begin);
    }

    struct Disturbances {
        int flaps = 0;
        int restarts = 0;
        int brokerFailures = 0;
        double maxStopMs = 0;
        double maxFlapMs = 0;
    };

    // Flaps the broker and restarts the driver on their schedules until the
    // run ends or the watchdog fires. The broker lives as long as the thread
    // that started it, so this runs on the test thread.
    Disturbances disturb(int seconds)
    {
        Disturbances d;
        const auto begin = SteadyClock::now();
        const auto end = begin + std::chrono::seconds(seconds);
        auto nextFlap = begin + kFlapEvery;
        auto nextRestart = begin + kRestartEvery;
        while (SteadyClock::now() < end && !watchdogFired_.load()) {
            std::this_thread::sleep_for(50ms);
            const auto now = SteadyClock::now();
            if (now >= nextFlap) {
                d.brokerFailures += flapBroker() ? 0 : 1;
                d.maxFlapMs = std::max(d.maxFlapMs, msSince(now));
                ++d.flaps;
                nextFlap = SteadyClock::now() + kFlapEvery;
            }
            if (now >= nextRestart) {
                d.maxStopMs = std::max(d.maxStopMs, timedStopMs());
                driver_.start(configPath_);
                ++d.restarts;
                nextRestart = SteadyClock::now() + kRestartEvery;
            }
        }
        return d;
    }

    void startLoad(int seconds)
    {
        for (int i = 0; i < kHostThreads; ++i)
            hosts_.emplace_back([this, i] { hostThread(i); });
        dog_ = std::thread([this] { watchdog(); });
        const int64_t limit = static_cast<int64_t>(kInboundPerSecond) * seconds;
        feed_ = std::thread([this, limit] { feeder(port_, limit); });
    }

    void endLoad()
    {
        hosting_.store(false);
        feeding_.store(false);
        for (std::thread& t : hosts_)
            t.join();
        feed_.join();
        watching_.store(false);
        dog_.join();
    }

    // A fresh broker on the same port at every flap: under the feeder a
    // broker's log grows by megabytes a second, and a start reads it whole.
    // Test thread only.
    bool flapBroker()
    {
        broker_.reset();
        BrokerOptions options;
        options.port = port_;
        try {
            broker_ = std::make_unique<MosquittoBroker>(options);
        } catch (const std::exception& e) {
            std::printf("broker restart failed: %s\n", e.what());
            return false;
        }
        return true;
    }

    std::unique_ptr<MosquittoBroker> broker_ = std::make_unique<MosquittoBroker>();
    const int port_ = broker_->port(); // never changes: every flap reuses it
    int64_t testStartMs_ = 0;

    std::array<OpStats, kOpCount> stats_;
    std::array<CallSlot, kHostThreads> slots_;
    std::atomic<bool> hosting_ { true };
    std::atomic<bool> watching_ { true };
    std::atomic<bool> feeding_ { true };
    std::atomic<bool> watchdogFired_ { false };
    std::string watchdogText_; // watchdog thread until it is joined, then the test thread
    std::atomic<int64_t> inboundSent_ { 0 }; // feeder thread, read after it is joined
    std::atomic<uint64_t> drainedBatches_ { 0 };
    std::atomic<int> faults_ { 0 };
    std::mutex faultMutex_;
    std::string faultTexts_; // faultMutex_
    std::vector<std::thread> hosts_; // started and joined by the test thread
    std::thread dog_;
    std::thread feed_;
    uint64_t received_ = 0; // test thread
    uint64_t published_ = 0; // test thread
};

TEST_F(Stress, HostCallsStayPromptAndSaneThroughFlapsAndRestarts)
{
    // Long enough for every kind of disturbance to come at least once.
    const int seconds = std::max(6, envInt("MQTT_STRESS_SECONDS", 20));
    startDriver(config(), kTags);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([] { return g_sessions[2].connected.load() && g_sessions[3].connected.load(); }, 5s));

    startLoad(seconds);
    const Disturbances seen = disturb(seconds);
    // The last stop comes while the host threads still call in.
    const double finalStopMs = timedStopMs();
    endLoad();

    figure("stress_seconds", seconds);
    figure("stress_host_threads", kHostThreads);
    for (int op = 0; op < kOpCount; ++op) {
        figure(std::string("stress_calls_") + kOpNames[op], static_cast<double>(stats_[op].calls.load()));
        figure(std::string("stress_max_latency_ms_") + kOpNames[op], stats_[op].maxNs.load() / 1e6);
    }
    figure("stress_broker_flaps", seen.flaps);
    figure("stress_broker_restart_ms_max", seen.maxFlapMs);
    figure("stress_driver_restarts", seen.restarts);
    figure("stress_inbound_sent", static_cast<double>(inboundSent_.load()));
    figure("stress_inbound_received", static_cast<double>(received_));
    figure("stress_published", static_cast<double>(published_));
    figure("stress_drained_batches", static_cast<double>(drainedBatches_.load()));
    figure("stress_stop_ms_max", seen.maxStopMs);
    figure("stress_final_stop_ms", finalStopMs);

    EXPECT_FALSE(watchdogFired_.load()) << watchdogText_;
    EXPECT_EQ(faults_.load(), 0) << faultTexts_;
    EXPECT_EQ(seen.brokerFailures, 0);
    EXPECT_LE(finalStopMs, 1500);
    EXPECT_EQ(driver_.status(), "Stopped");
    EXPECT_FALSE(MQTTdrvrunning.load());
    for (int op = 0; op < kOpCount; ++op)
        EXPECT_GT(stats_[op].calls.load(), 0u) << kOpNames[op];
    // The run really carried traffic both ways and saw the disturbances.
    EXPECT_GT(inboundSent_.load(), 0);
    EXPECT_GT(received_, 0u);
    EXPECT_GT(published_, 0u);
    EXPECT_GE(seen.flaps, 1);
    EXPECT_GE(seen.restarts, 1);
}

} // namespace
