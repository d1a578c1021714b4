// A publishing session keeps its broker session (CleanSession 0) at QoS 1
// and 2 and has messages in flight at every broker restart.
//
// The client library resends what a handle holds in flight when that handle
// connects again, and the topics of messages whose first write failed have
// by then been freed by another of its threads (a use-after-free inside the
// library, seen under AddressSanitizer; docs/reliability.md). The driver
// keeps its handles off that path: each connection is made by a fresh
// client, and no client connects twice. Every row checks that at the broker
// (connections never outnumber the driver's attempts) and, in the sanitized
// builds, that nothing reads freed memory while it happens.
//
// Each cycle freezes the broker (SIGSTOP) while a host thread writes every
// 2 ms in publish mode 0, so that the writes pile up unacknowledged, then
// stops it (SIGTERM) or kills it (SIGKILL) and starts it again on the same
// port; the broker keeps the session across the restart, so a handle that
// connected again would be told its session is present and resend.
//
// The held rows also take the session's client lock the moment the loss is
// reported and keep it until well after the broker listens again, as a host
// publish stuck in the library would: the session thread cannot tear the
// lost client down in that time, and a client the library reconnected by
// itself would be told its session is present and resend.
//
// MQTT_INFLIGHT_RESTARTS (20 by default) sets the restarts per row; longer
// runs go straight to the executable, outside ctest's time limit:
//   MQTT_INFLIGHT_RESTARTS=200 build-asan/InFlightRestartTest
// Each row prints one "INFLIGHT row=..." line with its figures.
#include <gtest/gtest.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/ProcessStats.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{

constexpr auto kWritePeriod = 2ms;
constexpr auto kFrozenFor = 150ms;
constexpr auto kStuckBound = 15s;
// Publishes that must go out after a reconnection before the next restart.
constexpr unsigned long long kPublishesPerCycle = 20;

int restartCycles() { return envCount("MQTT_INFLIGHT_RESTARTS", 20); }

enum class Restart { Term, Kill };

struct InFlightRow {
    std::string name;
    int qos;
    Restart restart;
    bool held; // the client lock is held across the restart
};

// Longer than the library's retry of a lost connection (ReconnectInterval 1 s,
// looked at every few seconds by its send thread).
constexpr auto kHeldFor = 5s;

void PrintTo(const InFlightRow& r, std::ostream* os) { *os << r.name; }

// Writes 1, 2, 3, ... into tag 0 every few milliseconds from a thread of its
// own, as a host would; in publish mode 0 each write publishes at once.
class HostWriter
{
public:
    explicit HostWriter(MQTT_Driver& driver)
        : driver_(driver)
        , thread_([this] { run(); })
    {
    }
    ~HostWriter() { stop(); }
    HostWriter(const HostWriter&) = delete;
    HostWriter& operator=(const HostWriter&) = delete;

    void stop()
    {
        running_.store(false);
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        double v = 0;
        while (running_.load()) {
            ExternTagData d { ++v, 0, 0 };
            driver_.writeTag(0, &d);
            std::this_thread::sleep_for(kWritePeriod);
        }
    }

    MQTT_Driver& driver_;
    std::atomic<bool> running_ { true };
    std::thread thread_; // last: starts once the fields above exist
};

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

class InFlightRestart : public DriverFixture, public testing::WithParamInterface<InFlightRow>
{
protected:
    static std::string config(int port, int qos)
    {
        return "<Options><BrokerList>" + brokerXml("B", port)
            + "</BrokerList><SessionList><Session Name=\"s\" ClientId=\"drv-inflight\" Direction=\"PUB\" "
              "Broker=\"B\" Topic=\"inflight/pub\" PayloadType=\"RAW\" PublishMode=\"0\" CleanSession=\"0\" QoS=\""
            + std::to_string(qos) + "\"/></SessionList><Tags><Tag Name=\"v\" Session=\"s\"/></Tags></Options>";
    }

    static const MqttSessionInfo& session() { return g_sessions[0]; }

    // Messages the session's current client holds: sent and not yet
    // acknowledged, or accepted and not yet written.
    static int pendingNow()
    {
        MqttSessionInfo& s = g_sessions[0];
        std::lock_guard<std::mutex> lock(s.clientMutex);
        MQTTAsync client = s.client.load();
        MQTTAsync_token* tokens = nullptr;
        if (client == nullptr || MQTTAsync_getPendingTokens(client, &tokens) != MQTTASYNC_SUCCESS || tokens == nullptr)
            return 0;
        int n = 0;
        while (tokens[n] != -1)
            ++n;
        MQTTAsync_free(tokens);
        return n;
    }

    // The session connected again and its writes go out.
    static bool flowing(uint64_t connectsBefore, unsigned long long publishedBefore)
    {
        return waitUntil(
            [&] {
                return session().connectCount.load() > connectsBefore && session().connected.load()
                    && session().publishCount.load() >= publishedBefore + kPublishesPerCycle;
            },
            kStuckBound);
    }
};

TEST_P(InFlightRestart, NoClientConnectsTwice)
{
    const InFlightRow& row = GetParam();
    const int cycles = restartCycles();
    const auto began = SteadyClock::now();
    BrokerOptions bo;
    bo.persistent = true;
    // A SIGKILL keeps what was saved in the last second, the session with it.
    bo.extraConfig = { "autosave_interval 1" };
    MosquittoBroker broker(bo);
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    startDriver(config(broker.port(), row.qos), 1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s));
    HostWriter writer(driver_);

    std::vector<double> pending;
    int withInFlight = 0;
    int restarts = 0;
    uint64_t connects = 0;
    unsigned long long published = 0;
    for (int c = 0; c < cycles; ++c) {
        if (!flowing(connects, published)) {
            ADD_FAILURE() << "cycle " << c << ": the session did not publish again after the restart";
            break;
        }
        connects = session().connectCount.load();
        broker.freeze();
        std::this_thread::sleep_for(kFrozenFor);
        published = session().publishCount.load();
        const int held = pendingNow();
        pending.push_back(held);
        withInFlight += held > 0 ? 1 : 0;
        if (row.restart == Restart::Kill)
            broker.kill();
        else
            broker.stop();
        std::unique_lock<std::mutex> hold(g_sessions[0].clientMutex, std::defer_lock);
        if (row.held) {
            // Taken as soon as the loss is reported, before the session
            // thread's next tick: the thread is late by the whole hold.
            waitUntil([] { return !session().connected.load(); }, 5s);
            hold.lock();
        }
        ASSERT_TRUE(broker.start()) << broker.lastError() << "\n" << broker.logText();
        ++restarts;
        if (row.held) {
            std::this_thread::sleep_for(kHeldFor);
            hold.unlock();
        }
    }
    const bool back = flowing(connects, published);
    writer.stop();
    stopDriver();
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);

    const std::string brokerLog = broker.logText();
    const size_t connections = countOf(brokerLog, " as drv-inflight ");
    const size_t attempts = log_->count("[Session s] connecting to ");
    std::printf("INFLIGHT row=%s restarts=%d with_inflight=%d pending p50=%.0f max=%.0f published=%llu "
                "connections=%zu attempts=%zu driver_connects=%llu wall_s=%.0f\n",
        row.name.c_str(), restarts, withInFlight, quantile(pending, 0.5), quantile(pending, 1.0),
        static_cast<unsigned long long>(session().publishCount.load()), connections, attempts,
        static_cast<unsigned long long>(session().connectCount.load()), msBetween(began, SteadyClock::now()) / 1000);
    std::fflush(stdout);

    EXPECT_TRUE(back) << "the session did not publish again after the last restart";
    EXPECT_EQ(restarts, cycles);
    // Every restart met writes in flight: the resend path was open each time.
    EXPECT_EQ(withInFlight, restarts);
    // Each client connects at most once; a second connection of one handle
    // (the library reconnecting it by itself) would outnumber the attempts.
    EXPECT_LE(connections, attempts);
    EXPECT_GE(connections, static_cast<size_t>(restarts) + 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, InFlightRestart,
    testing::Values(InFlightRow { "qos1_term", 1, Restart::Term, false },
        InFlightRow { "qos1_kill", 1, Restart::Kill, false }, InFlightRow { "qos2_term", 2, Restart::Term, false },
        InFlightRow { "qos2_kill", 2, Restart::Kill, false }, InFlightRow { "qos1_kill_held", 1, Restart::Kill, true },
        InFlightRow { "qos2_term_held", 2, Restart::Term, true }),
    [](const testing::TestParamInfo<InFlightRow>& p) { return p.param.name; });

} // namespace
