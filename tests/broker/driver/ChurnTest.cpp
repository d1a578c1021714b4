// Connections and lifecycles made and ended over and over: a broker killed
// under twenty sessions, two hundred sessions knocking on closed ports, start
// and stop cycles with sessions in mixed states, and the plug-in loaded,
// run and unloaded again and again. After each round the process must hold
// no more threads and descriptors than before it (beyond the client
// library's own, which live from the first start to process exit) and its
// memory must not creep.
//
// MQTT_CHURN_CYCLES (150 by default) is the number of connections the
// killed-broker case waits for; the start/stop and plug-in cases run a tenth
// of it, at least 20 rounds. Longer runs go straight to the executable,
// outside ctest's time limit:
//   MQTT_CHURN_CYCLES=1000 build-stress/ChurnTest
// Every measured figure is printed as "FIGURE name=value".
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "common/BuildFlavour.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/ProcessStats.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{

// The client library's send and receive threads stay from the first start
// to process exit (the driver keeps one idle client for that reason).
constexpr int kLibraryThreads = 2;
// Descriptors the library may keep with them.
constexpr int kLibraryFds = 2;
constexpr double kRssGrowthLimitKiB = 1024;

// The sanitizer's own memory, or the emulator's cache of translated code,
// makes RSS meaningless.
constexpr bool kSanitized = testcommon::kSanitized || testcommon::kEmulated;
// A stop ends within 1.5 s; sanitizers and the emulator slow every thread
// and the client library's single send thread down, so they get twice that.
constexpr double kConnectedStopLimitMs = kSanitized ? 3000 : 1500;

// The thread sanitizer starts one with the first thread of the process; the
// emulator's host thread can outlive a join briefly.
constexpr int kSanitizerThreads = testcommon::kThreadSanitizer || testcommon::kEmulated ? 1 : 0;

int churnCycles() { return envCount("MQTT_CHURN_CYCLES", 150); }
int lifecycleRounds() { return std::max(20, churnCycles() / 10); }

void figure(const std::string& name, double value)
{
    std::printf("FIGURE %s=%g\n", name.c_str(), value);
    std::fflush(stdout);
    testing::Test::RecordProperty(name, std::to_string(value));
}

void figures(const std::string& prefix, const ProcessSample& s)
{
    figure(prefix + "_fds", s.fds);
    figure(prefix + "_threads", s.threads);
    figure(prefix + "_rss_kib", s.rssKiB);
}

void stopFigures(const std::string& prefix, const std::vector<double>& ms)
{
    figure(prefix + "_stop_p50_ms", quantile(ms, 0.50));
    figure(prefix + "_stop_p99_ms", quantile(ms, 0.99));
    figure(prefix + "_stop_max_ms", quantile(ms, 1.0));
}

double msSince(SteadyClock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
}

std::string brokerLine(const std::string& name, int port, int reconnect, int enable = 1)
{
    return "<Broker Name=\"" + name + "\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\" ReconnectInterval=\""
        + std::to_string(reconnect) + "\" Enable=\"" + std::to_string(enable) + "\"/>";
}

// A publisher (mode 2, every second) or a subscriber, with one tag.
std::string sessionLine(const std::string& name, const std::string& broker, bool pub, bool enabled = true)
{
    return "<Session Name=\"" + name + "\" Broker=\"" + broker + "\" Direction=\"" + (pub ? "PUB" : "SUB")
        + "\" Topic=\"churn/" + name + "\" QoS=\"1\" PublishMode=\"2\" PublishInterval=\"1\" Enable=\""
        + (enabled ? "1" : "0") + "\"/>";
}

std::string tagLine(const std::string& session)
{
    return "<Tag Name=\"" + session + "_v\" Session=\"" + session + "\" JSONPath=\"v\"/>";
}

std::string optionsXml(const std::string& brokers, const std::string& sessions, const std::string& tags)
{
    return "<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>" + tags
        + "</Tags></Options>";
}

// How many sessions of each kind a round of `n` sessions has: about half on
// the live broker, three tenths on a closed port, the rest disabled.
struct Mix {
    int live;
    int closed;
    int disabled;
};

Mix mixOf(int n)
{
    const int live = std::max(1, n / 2);
    const int closed = std::min(n - live, n * 3 / 10);
    return { live, closed, n - live - closed };
}

// Sessions named l0.. on broker L, c0.. on broker C, d0.. disabled; live and
// closed sessions alternate between publishing and subscribing.
std::string mixedXml(const Mix& mix, int livePort, int closedPort)
{
    std::string sessions;
    std::string tags;
    auto add = [&](const std::string& name, const std::string& broker, bool pub, bool enabled) {
        sessions += sessionLine(name, broker, pub, enabled);
        tags += tagLine(name);
    };
    for (int i = 0; i < mix.live; ++i)
        add("l" + std::to_string(i), "L", i % 2 == 0, true);
    for (int i = 0; i < mix.closed; ++i)
        add("c" + std::to_string(i), "C", i % 2 == 0, true);
    for (int i = 0; i < mix.disabled; ++i)
        add("d" + std::to_string(i), "L", true, false);
    return optionsXml(brokerLine("L", livePort, 1) + brokerLine("C", closedPort, 1), sessions, tags);
}

// One session's log cut into attempts, each beginning with its "connecting
// to" line. An attempt that connected ends in exactly one clean-up and never
// in a connect timeout; one that never connected is never cleaned up as a
// connection. The library may restore a lost connection by itself before the
// session thread looks: a second "connected" inside one attempt.
struct AttemptAudit {
    int attempts = 0;
    int connectedAttempts = 0;
    int libraryReconnects = 0;
    int faults = 0;
    std::string firstFault;
};

struct AttemptLines {
    int connected = 0;
    int cleanups = 0;
    int timeouts = 0;
};

void closeAttempt(AttemptAudit& audit, const AttemptLines& a, const std::string& session)
{
    ++audit.attempts;
    if (a.connected > 0) {
        ++audit.connectedAttempts;
        audit.libraryReconnects += a.connected - 1;
    }
    const bool sound = a.connected > 0 ? a.cleanups == 1 && a.timeouts == 0 : a.cleanups == 0;
    if (sound)
        return;
    if (audit.faults++ == 0)
        audit.firstFault = session + " attempt " + std::to_string(audit.attempts) + ": " + std::to_string(a.connected)
            + " connected, " + std::to_string(a.cleanups) + " clean-ups, " + std::to_string(a.timeouts) + " timeouts";
}

void auditSession(AttemptAudit& audit, const std::string& log, const std::string& session)
{
    const std::string tag = "[Session " + session + "] ";
    AttemptLines current;
    bool open = false;
    size_t begin = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; begin = end + 1, end = log.find('\n', begin)) {
        const std::string line = log.substr(begin, end - begin);
        const size_t at = line.find(tag);
        if (at == std::string::npos)
            continue;
        const std::string what = line.substr(at + tag.size());
        if (what.rfind("connecting to ", 0) == 0) {
            if (open)
                closeAttempt(audit, current, session);
            current = AttemptLines();
            open = true;
        }
        current.connected += what.rfind("connected to broker", 0) == 0;
        current.cleanups += what.rfind("disconnected, cleaning up", 0) == 0;
        current.timeouts += what.rfind("connect timeout on ", 0) == 0;
    }
    if (open)
        closeAttempt(audit, current, session);
}

class Churn : public DriverFixture
{
protected:
    // Sessions [first, first + n) of the loaded tables are all connected.
    static bool allConnected(int first, int n)
    {
        for (int i = first; i < first + n; ++i)
            if (!g_sessions[i].connected.load())
                return false;
        return true;
    }

    static uint64_t connectsSoFar()
    {
        uint64_t n = 0;
        for (int i = 0; i < sessionCount(); ++i)
            n += g_sessions[i].connectCount.load();
        return n;
    }

    double timedStopMs()
    {
        const auto begin = SteadyClock::now();
        stopDriver();
        return msSince(begin);
    }

    // After a stop only the library's own threads and descriptors may remain
    // beyond what the process held before the first start.
    static bool backToBaseline(const ProcessSample& before, const ProcessSample& after)
    {
        return after.threads <= before.threads + kLibraryThreads + kSanitizerThreads
            && after.fds <= before.fds + kLibraryFds;
    }

    // A joined thread can stay listed in /proc/self/task for a moment while
    // the kernel reaps it; a leaked one stays for good.
    static ProcessSample settledSample(const ProcessSample& before)
    {
        waitUntil([&] { return backToBaseline(before, sampleProcess()); }, 1s);
        return sampleProcess();
    }

    static void expectBackToBaseline(const ProcessSample& before, const ProcessSample& after, const std::string& when)
    {
        EXPECT_LE(after.threads, before.threads + kLibraryThreads + kSanitizerThreads) << when;
        EXPECT_LE(after.fds, before.fds + kLibraryFds) << when;
    }

    std::string writeConfig(const std::string& xml)
    {
        configPath_ = configDir_.file("churn.xml");
        writeTextFile(configPath_, xml);
        return configPath_;
    }
};

// The broker dies without a word (SIGKILL) every one to three seconds and
// comes back at once; every attempt that connected is torn down exactly once,
// and every session is connected again when the killing ends.
TEST_F(Churn, KilledBrokerUnderTwentySessions)
{
    constexpr int kSessions = 20;
    const int cycles = churnCycles();
    const unsigned seed
        = static_cast<unsigned>(envCount("MQTT_CHURN_SEED", static_cast<int>(std::time(nullptr) % 100000)));
    std::mt19937 rng(seed);
    MosquittoBroker broker;
    std::string sessions;
    std::string tags;
    for (int i = 0; i < kSessions; ++i) {
        sessions += sessionLine("k" + std::to_string(i), "B", i % 2 == 0);
        tags += tagLine("k" + std::to_string(i));
    }
    const ProcessSample before = sampleProcess();
    startDriver(optionsXml(brokerLine("B", broker.port(), 1), sessions, tags), kSessions);
    if (HasFatalFailure())
        return;

    const auto begin = SteadyClock::now();
    // Twenty sessions make three to six connections a second here (a kill
    // during a connect costs that session a ten-second wait); the bound keeps
    // the default run inside ctest's limit.
    const auto deadline = begin + std::max<std::chrono::milliseconds>(80s, std::chrono::milliseconds(cycles * 500));
    int kills = 0;
    while (connectsSoFar() < static_cast<uint64_t>(cycles) && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 2001));
        broker.kill();
        ASSERT_TRUE(broker.start()) << broker.lastError();
        ++kills;
    }
    const double churnSeconds = msSince(begin) / 1000;
    // A session whose attempt met the dead broker sits out its ten-second
    // connect wait first.
    const bool recovered = waitUntil([] { return allConnected(0, kSessions); }, 25s);
    const double stopMs = timedStopMs();
    const ProcessSample after = settledSample(before);

    const size_t connects = log_->count("connected to broker");
    const std::string log = log_->text();
    AttemptAudit audit;
    for (int i = 0; i < kSessions; ++i)
        auditSession(audit, log, "k" + std::to_string(i));
    figure("churn_kill_seed", seed);
    figure("churn_kill_sessions", kSessions);
    figure("churn_kill_kills", kills);
    figure("churn_kill_connects", static_cast<double>(connects));
    figure("churn_kill_seconds", churnSeconds);
    figure("churn_kill_attempts", audit.attempts);
    figure("churn_kill_connected_attempts", audit.connectedAttempts);
    figure("churn_kill_library_reconnects", audit.libraryReconnects);
    figure("churn_kill_connect_timeouts", static_cast<double>(log_->count("connect timeout on")));
    figure("churn_kill_stop_ms", stopMs);
    figures("churn_kill_before", before);
    figures("churn_kill_after", after);

    EXPECT_GE(connects, static_cast<size_t>(cycles)) << "seed " << seed;
    EXPECT_TRUE(recovered) << "seed " << seed;
    EXPECT_EQ(audit.faults, 0) << audit.firstFault << " (seed " << seed << ")";
    EXPECT_GE(audit.attempts, kills);
    EXPECT_EQ(log_->count("[SessionThread] stopped '"), static_cast<size_t>(kSessions));
    EXPECT_LE(stopMs, kConnectedStopLimitMs);
    expectBackToBaseline(before, after, "after the last stop");
}

// Two hundred sessions on closed ports, each through five ten-second
// connect waits side by side (1000 attempts); a stop in the middle of the
// waits ends them all.
TEST_F(Churn, TwoHundredSessionsOnClosedPorts)
{
    constexpr int kBrokers = 10;
    constexpr int kSessions = 200;
    constexpr int kAttempts = 5;
    std::string brokers;
    std::string sessions;
    std::vector<ClosedPort> closed(kBrokers);
    for (int b = 0; b < kBrokers; ++b)
        brokers += brokerLine("C" + std::to_string(b), closed[b].port(), 0);
    for (int i = 0; i < kSessions; ++i)
        sessions += sessionLine("c" + std::to_string(i), "C" + std::to_string(i % kBrokers), i % 2 == 0);
    const ProcessSample before = sampleProcess();
    startDriver(optionsXml(brokers, sessions, ""), 0);
    if (HasFatalFailure())
        return;

    const auto begin = SteadyClock::now();
    const bool attempted = log_->waitFor("] connecting to tcp://", 30s + kAttempts * 10s, kSessions * kAttempts);
    const double attemptSeconds = msSince(begin) / 1000;
    const ProcessSample during = sampleProcess();
    const double stopMs = timedStopMs();
    const ProcessSample after = settledSample(before);

    const std::string text = log_->text();
    int sessionsShort = 0;
    for (int i = 0; i < kSessions; ++i) {
        const std::string needle = "[Session c" + std::to_string(i) + "] connecting to ";
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            ++n;
        if (n < kAttempts)
            ++sessionsShort;
    }
    figure("churn_closed_sessions", kSessions);
    figure("churn_closed_attempts", static_cast<double>(log_->count("] connecting to tcp://")));
    figure("churn_closed_attempt_seconds", attemptSeconds);
    figure("churn_closed_connect_failed_lines", static_cast<double>(log_->count("] connect failed rc=")));
    figure("churn_closed_stop_ms", stopMs);
    figures("churn_closed_before", before);
    figures("churn_closed_during", during);
    figures("churn_closed_after", after);

    EXPECT_TRUE(attempted);
    EXPECT_EQ(sessionsShort, 0);
    EXPECT_EQ(log_->count("connected to broker"), 0u);
    EXPECT_GE(log_->count("connect timeout on"), static_cast<size_t>(kSessions));
    EXPECT_EQ(log_->count("[SessionThread] stopped '"), static_cast<size_t>(kSessions));
    // Every thread was in a connect wait, which a stop ends within a step.
    EXPECT_LE(stopMs, kConnectedStopLimitMs);
    EXPECT_GE(during.threads, before.threads + kSessions);
    expectBackToBaseline(before, after, "after the stop");
}

// Start and stop again and again with `n` sessions: about half connected to
// a live broker, some waiting on a closed port, some disabled.
class StopCycles : public Churn, public testing::WithParamInterface<int>
{
};

TEST_P(StopCycles, EveryStopIsPromptAndGivesEverythingBack)
{
    const int n = GetParam();
    const int rounds = lifecycleRounds();
    const Mix mix = mixOf(n);
    MosquittoBroker broker;
    const ClosedPort closed;
    const int closedPort = closed.port();
    const std::string closedUri = "connecting to tcp://127.0.0.1:" + std::to_string(closedPort);
    const std::string path = writeConfig(mixedXml(mix, broker.port(), closedPort));
    const std::string prefix = "churn_cycles_n" + std::to_string(n);

    const ProcessSample before = sampleProcess();
    ProcessSample afterFirst;
    ProcessSample atTen;
    ProcessSample last;
    std::vector<double> stopMs;
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        driver_.start(path);
        ASSERT_TRUE(waitUntil([&] { return tagCount() == n && allConnected(0, mix.live); }, 20s));
        ASSERT_TRUE(log_->waitFor(closedUri, 5s, static_cast<size_t>(mix.closed) * (r + 1)));
        stopMs.push_back(timedStopMs());
        last = settledSample(before);
        if (r == 0)
            afterFirst = last;
        if (r == 9)
            atTen = last;
        expectBackToBaseline(before, last, "after the stop");
    }

    figure(prefix + "_rounds", rounds);
    figure(prefix + "_live", mix.live);
    figure(prefix + "_closed", mix.closed);
    figure(prefix + "_disabled", mix.disabled);
    stopFigures(prefix, stopMs);
    figures(prefix + "_before", before);
    figures(prefix + "_after_first", afterFirst);
    figures(prefix + "_after_round10", atTen);
    figures(prefix + "_after_last", last);
    figure(prefix + "_rss_growth_kib", last.rssKiB - atTen.rssKiB);

    EXPECT_LE(quantile(stopMs, 0.99), kConnectedStopLimitMs);
    EXPECT_EQ(log_->count("[MQTT Driver] MQTT Driver stopped"), static_cast<size_t>(rounds));
    // The first rounds settle the allocator; from round ten on a round only
    // reuses memory.
    if (!kSanitized) {
        EXPECT_LE(last.rssKiB - atTen.rssKiB, kRssGrowthLimitKiB);
    }
}

INSTANTIATE_TEST_SUITE_P(Churn, StopCycles, testing::Values(1, 20, 200),
    [](const testing::TestParamInfo<int>& p) { return "Of" + std::to_string(p.param); });

// The plug-in of this build, as a host loads it.
std::string pluginPath() { return PLUGIN_PATH; }

using CreateFn = IDDriver* (*)();
using DestroyFn = void (*)(IDDriver*);

// dlopen, create, start, stop, destroy, dlclose, over and over. The module
// is linked to stay mapped after dlclose, so its tables survive; its threads
// and connections must not.
TEST_F(Churn, PluginLoadRunUnloadCycles)
{
    const std::string plugin = pluginPath();
    ASSERT_EQ(access(plugin.c_str(), R_OK), 0) << plugin << " is missing: build the mqtt_driver target";
    const int rounds = lifecycleRounds();
    MosquittoBroker broker;
    const ClosedPort closed;
    const int closedPort = closed.port();
    const std::string closedUri = "connecting to tcp://127.0.0.1:" + std::to_string(closedPort);
    const Mix mix { 2, 1, 1 };
    const std::string path = writeConfig(mixedXml(mix, broker.port(), closedPort));

    const ProcessSample before = sampleProcess();
    ProcessSample atTen;
    ProcessSample last;
    std::vector<double> stopMs;
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        void* lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto create = reinterpret_cast<CreateFn>(dlsym(lib, "create"));
        auto destroy = reinterpret_cast<DestroyFn>(dlsym(lib, "destroy"));
        ASSERT_TRUE(create && destroy);
        IDDriver* d = create();
        ASSERT_NE(d, nullptr);
        d->start(path);
        const bool up = log_->waitFor("connected to broker", 10s, static_cast<size_t>(mix.live) * (r + 1))
            && log_->waitFor(closedUri, 5s, static_cast<size_t>(r + 1));
        const auto begin = SteadyClock::now();
        d->stop();
        stopMs.push_back(msSince(begin));
        destroy(d);
        dlclose(lib);
        ASSERT_TRUE(up);
        last = settledSample(before);
        if (r == 9)
            atTen = last;
        expectBackToBaseline(before, last, "after dlclose");
    }

    figure("churn_dlopen_rounds", rounds);
    stopFigures("churn_dlopen", stopMs);
    figures("churn_dlopen_before", before);
    figures("churn_dlopen_after_round10", atTen);
    figures("churn_dlopen_after_last", last);
    figure("churn_dlopen_rss_growth_kib", last.rssKiB - atTen.rssKiB);

    EXPECT_EQ(log_->count("[MQTT Driver] MQTT Driver stopped"), static_cast<size_t>(rounds));
    EXPECT_EQ(log_->count("[SessionThread] stopped '"), static_cast<size_t>(rounds) * (mix.live + mix.closed));
    EXPECT_LE(quantile(stopMs, 0.99), kConnectedStopLimitMs);
    if (!kSanitized) {
        EXPECT_LE(last.rssKiB - atTen.rssKiB, kRssGrowthLimitKiB);
    }
}

} // namespace
