// A TLS session that loses its connection again and again. Mostly the broker
// drops it (another client takes over the session's client id); every
// fortieth time the broker itself restarts. Each time the session must make a
// fresh, verified TLS connection, and after the driver stops the process
// must be back to the threads and descriptors it had, its memory not grown
// by what every connection allocates.
//
// MQTT_TLS_CYCLES (200 by default) sets the number of lost connections;
// longer runs go straight to the executable, outside ctest's time limit:
//   MQTT_TLS_CYCLES=2000 build/TlsReconnectTest
// The run prints one "TLS-RECONNECT cycles=..." line with its figures.
#include <unistd.h>

#include <gtest/gtest.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "common/BuildFlavour.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/ProcessStats.h"
#include "support/TestCerts.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{

constexpr bool kSanitized = testcommon::kSanitized;
constexpr int kSanitizerThreads = testcommon::kThreadSanitizer ? 1 : 0; // started with the first thread of the process
// The client library's own threads and descriptors, which stay once made.
constexpr int kLibraryThreads = 2;
constexpr int kLibraryFds = 2;
// A connection's TLS context, certificates and buffers are tens of KiB; a
// leak of them per connection would grow the process by megabytes here.
constexpr double kRssGrowthLimitKiB = 2048;
constexpr int kRestartEvery = 40;
constexpr int kWarmUpCycles = 20;
// The broker's reconnect interval is 0: a dropped connection is retried at
// once, so it is back within R + 1 s (an interval of 1 s would add a second
// to every one of the cycles). The slack covers a loaded machine and
// sanitizer slow-down.
constexpr double kBackBoundMs = 1000.0 + (kSanitized ? 2000.0 : 1000.0);
// A restarting broker may refuse that immediate attempt; then only the
// client library's own retry (after 1 s, then 2 s, ...) or the end of the
// session's 10-second connect wait brings the session back.
constexpr double kRestartBackBoundMs = 10000.0 + kBackBoundMs;
constexpr auto kStuckBound = 15s;
constexpr auto kThiefConnectBound = 5s;
// No stage of a cycle waits longer than kStuckBound plus a few seconds.
constexpr auto kStageBound = kSanitized ? 90s : 60s;

int tlsCycles() { return envCount("MQTT_TLS_CYCLES", 200); }

// A second connection of the process is kept busy, as a host's other
// sessions would keep it. In a quiet process every new socket waits up to a
// second for the client library's poll, for the driver's connection and the
// take-over's alike, which would stretch 200 cycles past eight minutes.
// MQTT_RESTART_TICKER=0 runs quiet all the same, for the figures.
bool tickerWanted() { return envFlag("MQTT_RESTART_TICKER", true); }

bool backToBaseline(const ProcessSample& before, const ProcessSample& after)
{
    return after.threads <= before.threads + kLibraryThreads + kSanitizerThreads
        && after.fds <= before.fds + kLibraryFds;
}

// Takes the session's client id over with a connection of its own, so the
// broker drops the driver's connection; the driver's next connection takes
// the id back and the broker drops this one in turn. It never disconnects
// by itself: a DISCONNECT racing the broker's own drop is never answered.
// It speaks MQTT 3.1.1 only, because a refused 3.1.1 attempt would otherwise
// be retried as 3.1 and take the id over a second time. The test thread
// makes every call; the library's threads run the callbacks, which only
// touch the fields guarded by mutex_.
class IdThief
{
public:
    IdThief(std::string uri, std::string clientId, std::string caFile)
        : uri_(std::move(uri))
        , clientId_(std::move(clientId))
        , caFile_(std::move(caFile))
    {
    }
    ~IdThief() { release(); }
    IdThief(const IdThief&) = delete;
    IdThief& operator=(const IdThief&) = delete;

    // Connects with the id and waits for the broker's answer; false (with
    // the reason in error()) when it refused or did not answer in time.
    bool steal(std::chrono::seconds bound)
    {
        release();
        if (MQTTAsync_create(&handle_, uri_.c_str(), clientId_.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr)
            != MQTTASYNC_SUCCESS) {
            handle_ = nullptr;
            return fail("MQTTAsync_create failed");
        }
        MQTTAsync_setCallbacks(handle_, this, &IdThief::onLost, &IdThief::onMessage, nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State::Connecting;
            code_ = 0;
        }
        MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
        ssl.trustStore = caFile_.c_str();
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
        conn.MQTTVersion = MQTTVERSION_3_1_1;
        conn.cleansession = 1;
        conn.keepAliveInterval = 20;
        conn.connectTimeout = static_cast<int>(bound.count());
        conn.ssl = &ssl;
        conn.onSuccess = &IdThief::onConnected;
        conn.onFailure = &IdThief::onRefused;
        conn.context = this;
        if (MQTTAsync_connect(handle_, &conn) != MQTTASYNC_SUCCESS)
            return fail("MQTTAsync_connect did not start");
        // The library gives up after its own connect timeout; the margin
        // only guards against an answer that never comes.
        if (!waitFor([this] { return state_ != State::Connecting; }, bound + 5s))
            return fail("no answer to the take-over connect");
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Refused)
            return fail("take-over connect refused, code " + std::to_string(code_));
        return true;
    }

    // Waits until the broker has dropped the connection that steal() made.
    bool waitDropped(std::chrono::milliseconds bound)
    {
        return waitFor([this] { return state_ == State::Dropped; }, bound);
    }

    // Ends the handle; its connection has been dropped or is dropped now.
    void release()
    {
        if (handle_ == nullptr)
            return;
        MQTTAsync_destroy(&handle_);
        handle_ = nullptr;
    }

    const std::string& error() const { return error_; }

private:
    enum class State { Idle, Connecting, Connected, Refused, Dropped };

    bool fail(const std::string& why)
    {
        error_ = why;
        return false;
    }

    template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, pred);
    }

    void set(State s, int code = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = s;
        code_ = code;
        changed_.notify_all();
    }

    static void onConnected(void* context, MQTTAsync_successData*)
    {
        auto* self = static_cast<IdThief*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The driver may have taken the id back before this answer arrived.
        if (self->state_ == State::Connecting)
            self->state_ = State::Connected;
        self->changed_.notify_all();
    }

    static void onRefused(void* context, MQTTAsync_failureData* response)
    {
        static_cast<IdThief*>(context)->set(State::Refused, response != nullptr ? response->code : -1);
    }

    static void onLost(void* context, char* /*cause*/) { static_cast<IdThief*>(context)->set(State::Dropped); }

    static int onMessage(void*, char* topic, int, MQTTAsync_message* m)
    {
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        return 1;
    }

    const std::string uri_;
    const std::string clientId_;
    const std::string caFile_;
    MQTTAsync handle_ = nullptr; // the test thread
    std::string error_; // the test thread
    std::mutex mutex_;
    std::condition_variable changed_; // signalled under mutex_ on every change of state_
    State state_ = State::Idle; // mutex_; set by the test thread and the library's threads
    int code_ = 0; // mutex_; the refusal's code
};

// Every wait of the test is bounded, but a call into the client library or
// the driver could still block for good. This names the stage that did and
// ends the process, so a stuck run fails with its place instead of hanging
// until ctest kills it without a word. Its own thread watches; the test
// thread enters the stages.
class StageWatchdog
{
public:
    StageWatchdog(std::chrono::seconds bound, std::function<std::string()> context)
        : bound_(bound)
        , context_(std::move(context))
        , thread_([this] { run(); })
    {
    }
    ~StageWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StageWatchdog(const StageWatchdog&) = delete;
    StageWatchdog& operator=(const StageWatchdog&) = delete;

    void enter(const char* stage, int cycle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = stage;
        cycle_ = cycle;
        since_ = SteadyClock::now();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, 1s, [this] { return stopping_; })) {
            if (SteadyClock::now() - since_ < bound_)
                continue;
            // Standard error is the driver's captured log; the report goes to stdout.
            std::printf("STUCK for %lld s in '%s' of cycle %d; driver log ends:\n%s\n",
                static_cast<long long>(bound_.count()), stage_, cycle_, context_().c_str());
            std::fflush(stdout);
            std::abort();
        }
    }

    const std::chrono::seconds bound_;
    const std::function<std::string()> context_; // called on the watching thread only
    std::mutex mutex_;
    std::condition_variable changed_; // signalled when stopping_ is set
    const char* stage_ = "setup"; // mutex_; set by the test thread
    int cycle_ = -1; // mutex_; set by the test thread
    SteadyClock::time_point since_ = SteadyClock::now(); // mutex_; set by the test thread
    bool stopping_ = false; // mutex_; set by the destructor
    std::thread thread_; // last: starts once the fields above exist
};

class TlsReconnect : public DriverFixture
{
protected:
    static const MqttSessionInfo& session() { return g_sessions[0]; }

    BrokerOptions tlsBroker() const
    {
        BrokerOptions o;
        o.tls = true;
        o.caFile = certs_.caFile();
        o.certFile = certs_.server().cert;
        o.keyFile = certs_.server().key;
        return o;
    }

    std::string config(int port) const
    {
        return "<Options><BrokerList><Broker Name=\"T\" Host=\"localhost\" Port=\"" + std::to_string(port)
            + "\" TLSEnable=\"1\" CaCert=\"" + certs_.caFile()
            + "\" ReconnectInterval=\"0\"/></BrokerList><SessionList><Session Name=\"s\" ClientId=\"tls-drv\" "
              "Direction=\"SUB\" Broker=\"T\" Topic=\"tls/in\" QoS=\"1\"/></SessionList><Tags><Tag Name=\"v\" "
              "Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
    }

    // Milliseconds from `from` until a connection beyond `connectsBefore`,
    // or -1 when none came within the stuck bound.
    static double waitBack(uint64_t connectsBefore, SteadyClock::time_point from)
    {
        const bool back = waitUntil(
            [&] { return session().connectCount.load() > connectsBefore && session().connected.load(); }, kStuckBound);
        return back ? std::max(0.0, msBetween(from, SteadyClock::now())) : -1;
    }

    // Another connection takes the session's id over: the broker drops the
    // driver's connection. Returns the moment the driver saw it dropped.
    SteadyClock::time_point takeOver(IdThief& thief)
    {
        const uint64_t lost = session().lostCount.load();
        EXPECT_TRUE(thief.steal(kThiefConnectBound)) << thief.error();
        EXPECT_TRUE(waitUntil([&] { return session().lostCount.load() > lost; }, 5s))
            << "the broker did not drop the driver's connection";
        return SteadyClock::now();
    }

    // The broker goes and comes back; returns the moment it listens again.
    SteadyClock::time_point restartBroker(std::vector<double>& downMs)
    {
        const auto down = SteadyClock::now();
        EXPECT_TRUE(broker_->restart()) << broker_->lastError();
        const auto up = SteadyClock::now();
        downMs.push_back(msBetween(down, up));
        return up;
    }

    TestCerts certs_;
    std::unique_ptr<MosquittoBroker> broker_; // the test thread
    std::unique_ptr<MosquittoBroker> tickerBroker_; // the test thread
    std::unique_ptr<LibraryTicker> ticker_; // the test thread
};

TEST_F(TlsReconnect, EveryLostConnectionComesBackAndNothingLeaks)
{
    const int cycles = tlsCycles();
    const auto began = SteadyClock::now();
    StageWatchdog watchdog(kStageBound, [this] {
        const std::string text = log_->text();
        return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    });
    if (tickerWanted()) {
        tickerBroker_ = std::make_unique<MosquittoBroker>();
        ticker_ = std::make_unique<LibraryTicker>(tickerBroker_->uri(), 10ms);
        ASSERT_TRUE(ticker_->ok()) << ticker_->lastError();
    }
    broker_ = std::make_unique<MosquittoBroker>(tlsBroker());
    ASSERT_TRUE(broker_->isRunning()) << broker_->lastError();
    watchdog.enter("setup", -1);
    // The client library's own threads and state exist before the baseline.
    ClientOptions trust;
    trust.caFile = certs_.caFile();
    TestClient warmUp;
    ASSERT_TRUE(warmUp.connect(broker_->uriLocalhost(), "warm-up", trust)) << warmUp.lastError();
    warmUp.disconnect();
    IdThief thief(broker_->uriLocalhost(), "tls-drv", certs_.caFile());
    const ProcessSample before = sampleProcess();

    startDriver(config(broker_->port()), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s));
    std::vector<double> backMs; // every lost connection
    std::vector<double> droppedMs; // the take-overs
    std::vector<double> restartMs; // the broker restarts, from listening
    std::vector<double> downMs; // how long each restart kept the broker away
    ProcessSample warm = sampleProcess();
    for (int c = 0; c < cycles; ++c) {
        const uint64_t connects = session().connectCount.load();
        const bool restart = (c + 1) % kRestartEvery == 0;
        watchdog.enter(restart ? "broker restart" : "take-over", c);
        const auto from = restart ? restartBroker(downMs) : takeOver(thief);
        if (HasFailure()) {
            ADD_FAILURE() << "cycle " << c << (restart ? " (restart)" : " (take-over)") << " failed";
            break;
        }
        watchdog.enter("waiting for the session", c);
        const double ms = waitBack(connects, from);
        if (ms < 0) {
            ADD_FAILURE() << "cycle " << c << (restart ? " (restart)" : " (take-over)") << ": session not back within "
                          << kStuckBound.count() << " s";
            break;
        }
        if (!restart && !thief.waitDropped(5s)) {
            ADD_FAILURE() << "cycle " << c << ": the driver's connection did not take its id back";
            break;
        }
        watchdog.enter("releasing the take-over connection", c);
        thief.release();
        backMs.push_back(ms);
        (restart ? restartMs : droppedMs).push_back(ms);
        if (c + 1 == kWarmUpCycles)
            warm = sampleProcess();
    }
    // Each cycle is a fresh, verified TLS connection: made by the session
    // thread's next attempt, or by the client library's own reconnect when
    // that restores the connection before the thread's next poll.
    const double secured = static_cast<double>(log_->count("[Session s] connected to broker"));
    watchdog.enter("stopping the driver", cycles);
    stopDriver();
    waitUntil([&] { return backToBaseline(before, sampleProcess()); }, 2s);
    const ProcessSample after = sampleProcess();
    const double rssGrowth = after.rssKiB - warm.rssKiB;

    std::printf("TLS-RECONNECT cycles=%zu reconnect_ms p50=%.0f p99=%.0f max=%.0f rss_growth_kib=%.0f "
                "takeover_ms p99=%.0f max=%.0f restarts=%zu restart_back_ms max=%.0f broker_down_ms max=%.0f "
                "connections=%.0f fds=%d->%d threads=%d->%d ticker=%d wall_s=%.0f\n",
        backMs.size(), quantile(backMs, 0.5), quantile(backMs, 0.99), quantile(backMs, 1.0), rssGrowth,
        quantile(droppedMs, 0.99), quantile(droppedMs, 1.0), restartMs.size(), quantile(restartMs, 1.0),
        quantile(downMs, 1.0), secured, before.fds, after.fds, before.threads, after.threads, ticker_ ? 1 : 0,
        msBetween(began, SteadyClock::now()) / 1000);
    std::fflush(stdout);

    EXPECT_EQ(static_cast<int>(backMs.size()), cycles);
    EXPECT_LE(quantile(droppedMs, 0.99), kBackBoundMs + (ticker_ ? 0.0 : 1000.0));
    EXPECT_LE(quantile(restartMs, 1.0), kRestartBackBoundMs + (ticker_ ? 0.0 : 1000.0));
    EXPECT_GE(secured, cycles + 1.0);
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);
    EXPECT_LE(after.threads, before.threads + kLibraryThreads + kSanitizerThreads);
    EXPECT_LE(after.fds, before.fds + kLibraryFds);
    if (!kSanitized) {
        EXPECT_LE(rssGrowth, kRssGrowthLimitKiB);
    }
}

} // namespace
