// The broker goes away and comes back, over and over, under a live session.
//
// Inbound rows: a publisher in a process of its own feeds numbered messages at
// the row's QoS while a host thread drains the session's tag; the broker is
// restarted (SIGTERM or SIGKILL) again and again. What the broker acknowledged to the publisher and
// kept across the restart must reach the host; what it could not keep is
// counted. Every restart must see the session back within the reconnect
// interval plus a second of the broker listening again.
//
// Publishing rows: the host writes a new value while the broker is down; a
// persistent observer must hold exactly the driver's current value soon
// after the broker is back.
//
// MQTT_RESTART_CYCLES (50 by default) sets the restarts per row; longer runs
// go straight to the executable, outside ctest's time limit:
//   MQTT_RESTART_CYCLES=500 build/BrokerRestartTest
// Each row prints one "RESTART row=..." line with its figures.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/ProcessStats.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{

constexpr int kReconnectIntervalS = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Back within R + 1 s of the broker listening; the slack covers a loaded
// machine (ctest runs the whole suite side by side) and sanitizer slow-down,
// not a missed reconnect, which costs a ten-second connect wait or a
// refused attempt and the library's retry a second later.
constexpr double kBackSlackMs = kSanitized ? 1500.0 : 800.0;
// In a process without other traffic the client library's network thread
// sees a new socket only when its poll times out, up to a second later.
constexpr double kQuietLibraryMs = 1000.0;
// Time the connection stays up between restarts, once values flow again.
constexpr auto kUpTime = 100ms;
constexpr auto kTickerPeriod = 10ms;
constexpr auto kPublishTick = 20ms;
constexpr auto kStuckBound = 15s;

int restartCycles() { return envCount("MQTT_RESTART_CYCLES", 50); }

// By default a publishing row's process is quiet between restarts, as an
// integrator's idle process is. An inbound row keeps a second connection
// busy instead, as its publisher did while it ran in this process: the
// library's poll then wakes for the session's reconnect at once, and the
// session comes back about when the publisher does. MQTT_RESTART_TICKER=1 or
// 0 sets it for every row.
bool tickerWanted(bool byDefault) { return envFlag("MQTT_RESTART_TICKER", byDefault); }

std::string reconnectFigures(const std::vector<double>& ms)
{
    char text[128];
    std::snprintf(
        text, sizeof text, "p50=%.0f p99=%.0f max=%.0f", quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1.0));
    return text;
}

// The numbering publisher: restart_feeder (RestartFeeder.cpp) publishes 1, 2,
// 3, ... on one topic, one message per tick while connected, and connects the
// same handle again after a loss, so an unacknowledged number is sent again.
// It runs in a process of its own, so that a fault of the client library in
// the test's publisher (docs/reliability.md) cannot end the test's process; a
// reader thread keeps the ledger from the lines it writes, stamping each
// acknowledgement as it arrives. A feeder that ends by itself is started
// again by the test thread, numbering on after the last number it sent; what
// it held in flight is then never acknowledged and not counted.
class SequencePublisher
{
public:
    struct Options {
        std::string uri;
        std::string clientId;
        std::string topic;
        int qos = 1;
        bool cleanSession = false;
        bool json = false;
    };

    explicit SequencePublisher(Options o)
        : options_(std::move(o))
    {
    }
    ~SequencePublisher() { stop(); }
    SequencePublisher(const SequencePublisher&) = delete;
    SequencePublisher& operator=(const SequencePublisher&) = delete;

    // Starts the feeder and waits for its first connection.
    bool start()
    {
        if (!spawn(1))
            return false;
        waitUntil([this] { return ready_.load() || ended_.load(); }, 15s);
        return ready_.load();
    }

    // Ends the sending; the feeder waits briefly for acknowledgements still
    // in flight, then exits.
    void stop()
    {
        stopping_ = true;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!waitForExit(pid_, 10s)) {
                ::kill(pid_, SIGKILL);
                waitForExit(pid_, 5s);
            }
            pid_ = -1;
        }
        joinReader();
    }

    // The test thread. A feeder that ended by itself is started again first.
    bool connected()
    {
        restartIfEnded();
        return up_.load();
    }
    long long lastSent() const { return lastSent_.load(); }
    int restarts() const { return restarts_; }

    // Acknowledged numbers with the time of their acknowledgement.
    std::map<long long, SteadyClock::time_point> acked() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return acked_;
    }

private:
    bool spawn(long long first)
    {
        ready_.store(false);
        up_.store(false);
        ended_.store(false);
        const std::vector<std::string> argv
            = { RESTART_FEEDER_PATH, options_.uri, options_.clientId, options_.topic, std::to_string(options_.qos),
                  options_.cleanSession ? "1" : "0", options_.json ? "1" : "0", std::to_string(first) };
        pid_ = spawnProcessPiped(argv, &fd_);
        if (pid_ <= 0)
            return false;
        reader_ = std::thread([this] { read(); });
        return true;
    }

    void joinReader()
    {
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void restartIfEnded()
    {
        if (stopping_ || !ended_.load())
            return;
        waitForExit(pid_, 5s);
        pid_ = -1;
        joinReader();
        ++restarts_;
        spawn(lastSent_.load() + 1);
    }

    void line(const std::string& l)
    {
        if (l == "ready") {
            ready_.store(true);
            up_.store(true);
        } else if (l == "up" || l == "down") {
            up_.store(l == "up");
        } else if (l.size() > 2 && l[1] == ' ' && (l[0] == 's' || l[0] == 'a')) {
            const long long seq = std::atoll(l.c_str() + 2);
            if (l[0] == 's') {
                lastSent_.store(std::max(lastSent_.load(), seq));
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                acked_.emplace(seq, SteadyClock::now());
            }
        }
    }

    // The reader thread, until the feeder closes its end of the pipe.
    void read()
    {
        std::string pending;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                line(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        up_.store(false);
        ended_.store(true);
    }

    const Options options_;
    pid_t pid_ = -1; // the test thread
    int fd_ = -1; // the test thread; the reader thread reads it while it runs
    std::thread reader_; // the test thread
    bool stopping_ = false; // the test thread
    int restarts_ = 0; // the test thread
    std::atomic<bool> ready_ { false }; // the reader thread writes, the test thread reads
    std::atomic<bool> up_ { false }; // the reader thread writes, the test thread reads
    std::atomic<bool> ended_ { false }; // the reader thread writes, the test thread reads
    std::atomic<long long> lastSent_ { 0 }; // the reader thread writes, the test thread reads
    mutable std::mutex mutex_;
    std::map<long long, SteadyClock::time_point> acked_; // mutex_; the reader thread adds
};

// The host side: drains the tag's queue every few milliseconds from a thread
// of its own and keeps every fresh value it was given.
class TagDrain
{
public:
    TagDrain(MQTT_Driver& driver, int tag)
        : driver_(driver)
        , tag_(tag)
        , thread_([this] { run(); })
    {
    }
    ~TagDrain() { stop(); }
    TagDrain(const TagDrain&) = delete;
    TagDrain& operator=(const TagDrain&) = delete;

    void stop()
    {
        running_.store(false);
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<long long> values() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }
    long long highest() const { return highest_.load(); }

private:
    void run()
    {
        ExternTagData last { -1, 0xff, -1 };
        std::vector<ExternTagData> out;
        while (running_.load()) {
            const int n = driver_.readTagBuffer(tag_, out);
            // An empty queue hands back the current value: the last arrival
            // again, or a value whose quality says it is not fresh.
            const bool echo = n == 1 && out[0].value == last.value && out[0].timestamp == last.timestamp;
            if (n > 0 && !echo)
                keep(out);
            if (n > 0)
                last = out.back();
            std::this_thread::sleep_for(5ms);
        }
    }

    void keep(const std::vector<ExternTagData>& entries)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const ExternTagData& d : entries) {
            if (d.quality != 0)
                continue;
            const auto seq = static_cast<long long>(d.value);
            values_.push_back(seq);
            highest_.store(std::max(highest_.load(), seq));
        }
    }

    MQTT_Driver& driver_;
    const int tag_;
    std::atomic<bool> running_ { true };
    std::atomic<long long> highest_ { 0 };
    mutable std::mutex mutex_;
    std::vector<long long> values_; // mutex_; appended by the draining thread
    std::thread thread_; // last: starts once the fields above exist
};

enum class Restart { Term, Kill };
enum class Expect { NoLoss, SavedNotLost, CountOnly };

struct InboundRow {
    std::string name;
    int qos;
    int cleanSession;
    bool persistent;
    Restart restart;
    Expect expect;
    std::vector<std::string> extraConfig;
    bool json;
};

void PrintTo(const InboundRow& r, std::ostream* os) { *os << r.name; }

class RestartFixture : public DriverFixture
{
protected:
    // Traffic on a broker that never restarts keeps the client library's
    // poll waking, as a host's other sessions would; without it every
    // connect waits for the poll's timeout.
    void startTicker(bool byDefault)
    {
        if (!tickerWanted(byDefault))
            return;
        tickerBroker_ = std::make_unique<MosquittoBroker>();
        ticker_ = std::make_unique<LibraryTicker>(tickerBroker_->uri(), kTickerPeriod);
        ASSERT_TRUE(ticker_->ok()) << ticker_->lastError();
    }

    double backBoundMs() const
    {
        return (kReconnectIntervalS + 1) * 1000.0 + kBackSlackMs + (ticker_ ? 0.0 : kQuietLibraryMs);
    }

    static const MqttSessionInfo& session() { return g_sessions[0]; }
    static bool sessionUp() { return session().connected.load(); }

    // Stops or kills the broker, starts it on the same port and returns the
    // moment it listens again.
    SteadyClock::time_point bounce(MosquittoBroker& broker, Restart how)
    {
        if (how == Restart::Kill)
            broker.kill();
        else
            broker.stop();
        EXPECT_TRUE(broker.start()) << broker.lastError() << "\n" << broker.logText();
        return SteadyClock::now();
    }

    // Milliseconds from `listening` until the session made a connection
    // beyond `connectsBefore`, or -1 when it did not within the stuck bound.
    static double waitBack(uint64_t connectsBefore, SteadyClock::time_point listening)
    {
        const bool back
            = waitUntil([&] { return session().connectCount.load() > connectsBefore && sessionUp(); }, kStuckBound);
        if (!back)
            return -1;
        return std::max(0.0, msBetween(listening, SteadyClock::now()));
    }

    // Stops the driver and checks it ended as a stop should.
    void stopAndCheck()
    {
        stopDriver();
        EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);
        EXPECT_EQ(log_->count("[MQTT Driver] MQTT Driver stopped"), 1u);
    }

    std::unique_ptr<MosquittoBroker> tickerBroker_; // the test thread
    std::unique_ptr<LibraryTicker> ticker_; // the test thread
};

class InboundRestart : public RestartFixture, public testing::WithParamInterface<InboundRow>
{
protected:
    std::string config(int port) const
    {
        const InboundRow& r = GetParam();
        return "<Options><BrokerList>" + brokerXml("B", port)
            + "</BrokerList><SessionList><Session Name=\"s\" ClientId=\"drv-in\" Direction=\"SUB\" Broker=\"B\" "
              "Topic=\"seq/in\" MaxQueueSize=\"0\" QoS=\""
            + std::to_string(r.qos) + "\" CleanSession=\"" + std::to_string(r.cleanSession) + "\" PayloadType=\""
            + (r.json ? "JSON" : "NUMBER")
            + "\"/></SessionList><Tags><Tag Name=\"seq\" Session=\"s\" JSONPath=\"seq\"/></Tags></Options>";
    }
};

struct LossReport {
    size_t lost = 0;
    size_t lostSaved = 0; // lost although acknowledged well before the next restart
    std::string sample; // the first lost numbers
};

// Acknowledged numbers that never reached the host. One acknowledged more
// than `settle` before the restart that followed it had been delivered or
// written to the broker's store (which the row saves every second).
LossReport lossesOf(const std::map<long long, SteadyClock::time_point>& acked, const std::set<long long>& got,
    const std::vector<SteadyClock::time_point>& restarts, std::chrono::milliseconds settle)
{
    LossReport r;
    for (const auto& [seq, at] : acked) {
        if (got.count(seq) != 0)
            continue;
        ++r.lost;
        const auto next = std::upper_bound(restarts.begin(), restarts.end(), at);
        const bool saved = next == restarts.end() || *next - at > settle;
        r.lostSaved += saved ? 1 : 0;
        if (r.lost <= 10)
            r.sample += std::to_string(seq) + (saved ? "(saved) " : " ");
    }
    return r;
}

TEST_P(InboundRestart, AcknowledgedValuesSurviveAndSessionComesBack)
{
    const InboundRow& row = GetParam();
    const int cycles = restartCycles();
    const auto began = SteadyClock::now();
    startTicker(true);
    if (HasFatalFailure())
        return;
    BrokerOptions bo;
    bo.persistent = row.persistent;
    bo.extraConfig = row.extraConfig;
    MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    startDriver(config(broker.port()), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'seq/in'", 10s));
    // The subscription must be in place at the broker before the first number.
    ASSERT_TRUE(waitUntil(
        [&] { return broker.logText().find("drv-in " + std::to_string(row.qos) + " seq/in") != std::string::npos; },
        5s))
        << broker.logText();

    SequencePublisher pub({ broker.uri(), "seq-pub", "seq/in", row.qos, row.cleanSession != 0, row.json });
    ASSERT_TRUE(pub.start());
    TagDrain drain(driver_, 0);

    std::vector<double> backMs;
    std::vector<SteadyClock::time_point> restarts;
    int stuck = 0;
    for (int c = 0; c < cycles && stuck == 0; ++c) {
        // Values flow again: something sent after the session came back arrived.
        const long long mark = pub.lastSent() + 1;
        if (!waitUntil([&] { return pub.connected() && drain.highest() > mark; }, kStuckBound)) {
            ADD_FAILURE() << "cycle " << c << ": no value arrived after the reconnection (sent " << pub.lastSent()
                          << ", highest " << drain.highest() << ")";
            ++stuck;
            break;
        }
        std::this_thread::sleep_for(kUpTime);
        const uint64_t connects = session().connectCount.load();
        restarts.push_back(SteadyClock::now());
        const SteadyClock::time_point listening = bounce(broker, row.restart);
        if (HasFatalFailure())
            return;
        const double ms = waitBack(connects, listening);
        if (ms < 0) {
            ADD_FAILURE() << "cycle " << c << ": session not back within " << kStuckBound.count() << " s";
            ++stuck;
            break;
        }
        backMs.push_back(ms);
    }

    // Let the last numbers arrive before the accounting.
    ASSERT_TRUE(waitUntil([&] { return pub.connected(); }, kStuckBound));
    std::this_thread::sleep_for(500ms);
    pub.stop();
    const auto acked = pub.acked();
    const long long lastAcked = acked.empty() ? 0 : acked.rbegin()->first;
    waitUntil([&] { return drain.highest() >= lastAcked; }, 10s);
    std::this_thread::sleep_for(300ms);
    drain.stop();
    stopAndCheck();

    const std::vector<long long> values = drain.values();
    const std::set<long long> got(values.begin(), values.end());
    const LossReport loss = lossesOf(acked, got, restarts, 2000ms);
    const size_t dup = values.size() - got.size();
    std::printf("RESTART row=%s restarts=%zu sent=%lld acked=%zu received=%zu lost=%zu lost_saved=%zu dup=%zu "
                "reconnect_ms %s ticker=%d feeder_restarts=%d wall_s=%.0f\n",
        row.name.c_str(), backMs.size(), pub.lastSent(), acked.size(), got.size(), loss.lost, loss.lostSaved, dup,
        reconnectFigures(backMs).c_str(), ticker_ ? 1 : 0, pub.restarts(), msBetween(began, SteadyClock::now()) / 1000);
    std::fflush(stdout);

    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(static_cast<int>(backMs.size()), cycles);
    EXPECT_LE(quantile(backMs, 1.0), backBoundMs()) << reconnectFigures(backMs);
    EXPECT_GT(acked.size(), static_cast<size_t>(cycles)) << "too few numbers to tell anything";
    // Nothing arrives that was never sent.
    EXPECT_TRUE(got.empty() || *got.rbegin() <= pub.lastSent());
    if (row.expect == Expect::NoLoss) {
        EXPECT_EQ(loss.lost, 0u) << "lost: " << loss.sample;
    }
    if (row.expect == Expect::SavedNotLost) {
        EXPECT_EQ(loss.lostSaved, 0u) << "lost: " << loss.sample;
    }
}

// A SIGKILL loses what the broker had not yet written; it writes every second.
const std::vector<std::string> kSaveEverySecond = { "autosave_interval 1" };

INSTANTIATE_TEST_SUITE_P(Rows, InboundRestart,
    testing::Values(InboundRow { "qos1-persistent-term", 1, 0, true, Restart::Term, Expect::NoLoss, {}, false },
        InboundRow { "qos1-persistent-kill", 1, 0, true, Restart::Kill, Expect::SavedNotLost, kSaveEverySecond, false },
        InboundRow { "qos1-clean", 1, 1, false, Restart::Term, Expect::CountOnly, {}, true },
        InboundRow { "qos0", 0, 0, true, Restart::Term, Expect::CountOnly, {}, false },
        InboundRow { "qos2-persistent-term", 2, 0, true, Restart::Term, Expect::NoLoss, {}, true }),
    [](const testing::TestParamInfo<InboundRow>& p) {
        std::string n = p.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

struct PublishRow {
    std::string name;
    int publishMode;
    int liveCheckEvery; // cycles between checks that a live write arrives
};

void PrintTo(const PublishRow& r, std::ostream* os) { *os << r.name; }

class PublishRestart : public RestartFixture, public testing::WithParamInterface<PublishRow>
{
protected:
    std::string config(int port) const
    {
        return "<Options><BrokerList>" + brokerXml("B", port)
            + "</BrokerList><SessionList><Session Name=\"s\" ClientId=\"drv-out\" Direction=\"PUB\" Broker=\"B\" "
              "Topic=\"out/s\" QoS=\"1\" CleanSession=\"0\" PublishInterval=\"1\" PublishMode=\""
            + std::to_string(GetParam().publishMode)
            + "\"/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
    }

    void write(double v)
    {
        ExternTagData d { v, 0, 0 };
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
    }

    static std::string lastPayload(const TestClient& observer)
    {
        const auto msgs = observer.messages();
        return msgs.empty() ? "<none>" : msgs.back().payload;
    }

    static std::string payloadOf(double v)
    {
        char text[64];
        std::snprintf(text, sizeof text, "{\"v\":%.6g}", v);
        return text;
    }
};

// The observer keeps its session (CleanSession 0) on a persistent broker, so
// whatever the driver publishes while the observer reconnects waits for it.
TEST_P(PublishRestart, ObserverHoldsCurrentValueAfterEachRestart)
{
    const PublishRow& row = GetParam();
    const int cycles = restartCycles();
    const auto began = SteadyClock::now();
    startTicker(false);
    if (HasFatalFailure())
        return;
    BrokerOptions bo;
    bo.persistent = true;
    MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    ClientOptions keep;
    keep.cleanSession = false;
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uri(), "observer", keep)) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("out/s", 1));
    startDriver(config(broker.port()), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s));

    std::vector<double> backMs;
    std::vector<double> heldMs;
    int mismatches = 0;
    for (int c = 0; c < cycles; ++c) {
        SCOPED_TRACE("cycle " + std::to_string(c));
        // A live write reaches the observer while everything is up (a
        // periodic session takes up to its interval, so it is not awaited
        // every time).
        const double live = c + 0.25;
        write(live);
        if (c % row.liveCheckEvery == 0) {
            ASSERT_TRUE(waitUntil([&] { return lastPayload(observer) == payloadOf(live); }, 5s))
                << "holds " << lastPayload(observer);
        }
        const uint64_t connects = session().connectCount.load();
        broker.stop();
        // Written while the broker is down: goes out only after the reconnection.
        const double current = c + 0.75;
        write(current);
        ASSERT_TRUE(broker.start()) << broker.lastError();
        const auto listening = SteadyClock::now();
        ASSERT_TRUE(observer.connect(broker.uri(), "observer", keep)) << observer.lastError();
        const double back = waitBack(connects, listening);
        ASSERT_GE(back, 0) << "session not back";
        backMs.push_back(back);
        const bool held = waitUntil([&] { return lastPayload(observer) == payloadOf(current); }, kStuckBound);
        heldMs.push_back(msBetween(listening, SteadyClock::now()));
        if (!held) {
            ++mismatches;
            ADD_FAILURE() << "observer holds " << lastPayload(observer) << ", driver has " << payloadOf(current);
        }
    }
    stopAndCheck();

    std::printf(
        "RESTART row=%s restarts=%zu published=%llu mismatches=%d reconnect_ms %s held_ms %s ticker=%d wall_s=%.0f\n",
        row.name.c_str(), backMs.size(), static_cast<unsigned long long>(session().publishCount.load()), mismatches,
        reconnectFigures(backMs).c_str(), reconnectFigures(heldMs).c_str(), ticker_ ? 1 : 0,
        msBetween(began, SteadyClock::now()) / 1000);
    std::fflush(stdout);
    EXPECT_EQ(mismatches, 0);
    EXPECT_LE(quantile(backMs, 1.0), backBoundMs()) << reconnectFigures(backMs);
    // The observer's own reconnection comes on top of the session's.
    EXPECT_LE(quantile(heldMs, 0.99), backBoundMs() + 1000) << reconnectFigures(heldMs);
}

INSTANTIATE_TEST_SUITE_P(Rows, PublishRestart,
    testing::Values(PublishRow { "on_change", 1, 1 }, PublishRow { "periodic", 2, 5 }),
    [](const testing::TestParamInfo<PublishRow>& p) { return p.param.name; });

} // namespace
