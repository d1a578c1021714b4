#include "SessionThread.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ClientTeardown.h"
#include "ConnectOptions.h"
#include "OfflineThread.h"
#include "SessionCallbacks.h"
#include "SessionWake.h"
#include "config/BrokerChain.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "payload/SessionPlans.h"
#include "config/TagValue.h"
#include "config/TlsResolution.h"
#include "session/SessionPublish.h"

namespace {

constexpr int kPollStepMs = 200;
constexpr int kWaitStepMs = 100;
constexpr int kConnectWaitMs = 10000;

bool driverRunning() { return MQTTdrvrunning.load(); }

void producePoll(int index);

// R seconds, ending at once when the driver stops. A buffering session
// keeps producing meanwhile, in 100 ms steps.
void reconnectWait(int index, const MqttBrokerInfo& broker)
{
    const auto deadline = WakeClock::now() + std::chrono::seconds(broker.reconnectInterval);
    const bool buffering = sessionBuffers(g_sessions[index]);
    for (int step = 0; driverRunning() && WakeClock::now() < deadline; ++step) {
        const uint64_t seen = sessionWakeCount(index);
        if (!driverRunning())
            return;
        if (!buffering) {
            waitSessionEvent(index, seen, deadline);
            continue;
        }
        offlineDisconnectedStep(index, step, [index] { producePoll(index); });
        waitSessionEvent(index, seen, std::min(deadline, WakeClock::now() + std::chrono::milliseconds(kWaitStepMs)));
    }
}

void installClient(MqttSessionInfo& s, MQTTAsync handle)
{
    MutexLock lock(s.clientMutex);
    s.client.store(handle);
    s.connected.store(false);
}

// Clears the session's handle under clientMutex before the library is told
// to end it, so that a publish on another thread never uses a handle that is
// being destroyed.
void clearClient(MqttSessionInfo& s, bool alsoConnected)
{
    MutexLock lock(s.clientMutex);
    if (alsoConnected)
        s.connected.store(false);
    s.client.store(nullptr);
}

bool changed(const MqttTagInfo& t) { return loadTagValue(t) != loadLastValue(t); }

// Mode 1 runs this every 200 ms per session: the load's plan lists the
// session's own tags, so the whole table is scanned only without one.
bool changedTagPending(int index)
{
    std::shared_ptr<const SessionPlans> keep;
    return !forEachSessionTag(sessionPlan(index, keep), index,
                              [](int k, size_t) { return !changed(g_mqttTagArr[k]); });
}

// The publishing decision of modes 1 and 2: a change to send, an interval
// that has passed.
void producePoll(int index)
{
    const MqttSessionInfo& s = g_sessions[index];
    if (s.dir != SessionDirection::Publish)
        return;
    if (s.publishMode == 1) {
        if (changedTagPending(index))
            publishSessionNow(index);
    } else if (s.publishMode == 2) {
        if (mqttGetTime() - s.lastPublishMs >= static_cast<int64_t>(s.publishInterval) * 1000)
            publishSessionNow(index);
    }
}

void publishPoll(int index, MQTTAsync handle)
{
    if (MQTTAsync_isConnected(handle) == 0)
        return;
    producePoll(index);
}

// True when the library reported a connection during the wait, even one
// that was already lost again by the time this thread looks. The wait looks
// every 100 ms, up to 10 s, rather than waking on the connect report: a
// connection the broker drops at once is then torn down at least one step
// after it was started, not in the very instant the client library begins
// its own reconnect, which races the library's threads against the destroy
// (a use-after-free inside the library under AddressSanitizer). A failure
// report does not end the wait either; the library keeps retrying. A
// buffering session keeps producing at each step.
bool waitForConnection(int index, uint64_t connectsBefore)
{
    const MqttSessionInfo& s = g_sessions[index];
    auto made = [&] { return s.connected.load() || s.connectCount.load() != connectsBefore; };
    for (int elapsed = 0; !made() && driverRunning() && elapsed < kConnectWaitMs; elapsed += kWaitStepMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
        offlineDisconnectedStep(index, elapsed / kWaitStepMs, [index] { producePoll(index); });
    }
    return made();
}

// The connected phase keeps the 200 ms grid of polls that starts with the
// connection, but sleeps through the ticks at which a poll could not do
// anything: a subscribing or mode-0 session until the connection is lost, a
// mode-2 session until its interval has passed, a mode-1 session until a
// host write. Every publish happens at a tick of the grid, whether the
// thread slept through the ticks before it or not.
class PollGrid {
public:
    PollGrid() : origin_(WakeClock::now()) {}

    // The first tick after `t`.
    WakeClock::time_point after(WakeClock::time_point t) const
    {
        const auto step = std::chrono::milliseconds(kPollStepMs);
        return origin_ + step * ((t - origin_) / step + 1);
    }

private:
    WakeClock::time_point origin_;
};

// Longest sleep without an event; a safety net, not a poll.
constexpr int kIdleCapMs = 5000;

// The tick of the next poll that may publish; `idle` when nothing is due
// and only an event can make a poll useful before it.
WakeClock::time_point nextUsefulPoll(int index, const PollGrid& grid, bool& idle)
{
    const MqttSessionInfo& s = g_sessions[index];
    const auto now = WakeClock::now();
    idle = false;
    if (s.dir == SessionDirection::Publish && s.publishMode == 1) {
        armWriteWake(index);
        if (changedTagPending(index))
            return grid.after(now);
    }
    if (s.dir == SessionDirection::Publish && s.publishMode == 2) {
        const int64_t dueMs = s.lastPublishMs + static_cast<int64_t>(s.publishInterval) * 1000 - mqttGetTime();
        if (dueMs <= kIdleCapMs)
            return grid.after(now + std::chrono::milliseconds(dueMs > 0 ? dueMs - 1 : 0));
    }
    idle = true;
    return grid.after(now + std::chrono::milliseconds(kIdleCapMs));
}

bool stillConnected(const MqttSessionInfo& s) { return s.connected.load() && driverRunning(); }

// Sleeps until the tick, or only until the next grid tick once the
// connection is lost, and returns at once when the driver stops. A lost
// connection is acted on at the next tick, as the fixed poll did: the client
// library starts its own reconnect the moment a connection drops, and
// destroying the client in that same instant races the library's threads (a
// use-after-free inside the library under AddressSanitizer).
void sleepToTick(int index, const PollGrid& grid, WakeClock::time_point tick)
{
    const MqttSessionInfo& s = g_sessions[index];
    bool lossSeen = false;
    while (WakeClock::now() < tick) {
        const uint64_t seen = sessionWakeCount(index);
        if (!driverRunning())
            return;
        if (!lossSeen && !s.connected.load()) {
            lossSeen = true;
            tick = std::min(tick, grid.after(WakeClock::now()));
        }
        waitSessionEvent(index, seen, tick);
    }
}

// A buffering session polls at every tick of the grid and replays its
// backlog between the ticks.
void runConnectedBuffering(int index, MQTTAsync handle)
{
    const MqttSessionInfo& s = g_sessions[index];
    const PollGrid grid;
    while (stillConnected(s)) {
        publishPoll(index, handle);
        const auto tick = grid.after(WakeClock::now());
        offlineReplayUntil(index, tick);
        sleepToTick(index, grid, tick);
    }
}

void runConnected(int index, MQTTAsync handle)
{
    const MqttSessionInfo& s = g_sessions[index];
    if (sessionBuffers(s)) {
        runConnectedBuffering(index, handle);
        return;
    }
    const PollGrid grid;
    while (true) {
        const uint64_t seen = sessionWakeCount(index);
        if (!stillConnected(s))
            return;
        publishPoll(index, handle);
        bool idle = false;
        const auto tick = nextUsefulPoll(index, grid, idle);
        if (!idle || !waitSessionEvent(index, seen, tick)) {
            sleepToTick(index, grid, tick);
            continue;
        }
        // A host write or a lost connection: the next tick decides.
        sleepToTick(index, grid, grid.after(WakeClock::now()));
    }
}

// One connection attempt on one broker, with its waits. Advances the
// failover counter after a failure or timeout; a connection that was made
// and later lost leaves it, so the next attempt goes to the same broker.
void runAttempt(int index, const MqttBrokerInfo& broker, uint64_t& failover)
{
    MqttSessionInfo& s = g_sessions[index];
    const ResolvedTls tls = resolveTls(s, broker);
    char uri[256];
    std::snprintf(uri, sizeof uri, "%s://%s:%d", tls.useTls ? "ssl" : "tcp", broker.host.c_str(), broker.port);
    const std::string& clientId = s.clientId.empty() ? s.name : s.clientId;

    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_create(&handle, uri, clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        gLogger.error("[Session %s] MQTTAsync_create('%s') failed rc=%d", s.name.c_str(), uri, rc);
        ++failover;
        reconnectWait(index, broker);
        return;
    }
    installClient(s, handle);
    const uint64_t connectsBefore = s.connectCount.load();
    MQTTAsync_setCallbacks(handle, &s, connectionLost, messageArrived, nullptr);
    MQTTAsync_setConnected(handle, &s, onConnected);
    ConnectOptionSet options;
    buildConnectOptions(options, s, broker, tls);
    gLogger.info("[Session %s] connecting to %s (clientId=%s)", s.name.c_str(), uri, clientId.c_str());
    rc = MQTTAsync_connect(handle, &options.conn);
    if (rc != MQTTASYNC_SUCCESS) {
        gLogger.warn("[Session %s] MQTTAsync_connect start failed rc=%d", s.name.c_str(), rc);
        clearClient(s, false);
        MQTTAsync_destroy(&handle);
        ++failover;
        reconnectWait(index, broker);
        return;
    }
    if (!waitForConnection(index, connectsBefore)) {
        gLogger.warn("[Session %s] connect timeout on %s — failover", s.name.c_str(), uri);
        clearClient(s, false);
        teardownClient(index, handle);
        offlineConnectionEnded(index);
        ++failover;
        return;
    }
    runConnected(index, handle);
    // Cleared before the line is written: a connection the library reports
    // from here on is for a client on its way out and is ignored.
    clearClient(s, true);
    gLogger.info("[Session %s] disconnected, cleaning up", s.name.c_str());
    teardownClient(index, handle);
    offlineConnectionEnded(index);
    if (driverRunning())
        reconnectWait(index, broker);
}

} // namespace

void sessionThread(int index)
{
    const MqttSessionInfo& s = g_sessions[index];
    gLogger.info("[SessionThread] start '%s' dir=%s topic=%s", s.name.c_str(), s.direction.c_str(), s.topic.c_str());
    const std::vector<int> chain = sessionBrokerChain(index);
    if (chain.empty()) {
        gLogger.error("[Session %s] no broker resolved — thread exiting", s.name.c_str());
        return;
    }
    offlineThreadBegin(index);
    uint64_t failover = 0;
    while (driverRunning())
        runAttempt(index, g_brokers[chain[failover % chain.size()]], failover);
    offlineThreadEnd(index);
    gLogger.info("[SessionThread] stopped '%s'", s.name.c_str());
}
