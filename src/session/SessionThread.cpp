#include "SessionThread.h"

#include <MQTTAsync.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ClientTeardown.h"
#include "ConnectOptions.h"
#include "SessionCallbacks.h"
#include "config/BrokerChain.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionPlans.h"
#include "config/TagValue.h"
#include "config/TlsResolution.h"
#include "payload/SessionPublish.h"

namespace {

constexpr int kWaitStepMs = 100;
constexpr int kPollStepMs = 200;
constexpr int kConnectWaitLimitMs = 9999;

bool driverRunning() { return MQTTdrvrunning.load(); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// R seconds in 100 ms steps, ending within a step of a stop.
void reconnectWait(const MqttBrokerInfo& broker)
{
    const int64_t steps = static_cast<int64_t>(broker.reconnectInterval) * 10;
    for (int64_t i = 0; i < steps && driverRunning(); ++i)
        sleepMs(kWaitStepMs);
}

void installClient(MqttSessionInfo& s, MQTTAsync handle)
{
    std::lock_guard<std::mutex> lock(s.clientMutex);
    s.client.store(handle);
    s.connected.store(false);
}

// Clears the session's handle under clientMutex before the library is told
// to end it, so that a publish on another thread never uses a handle that is
// being destroyed.
void clearClient(MqttSessionInfo& s, bool alsoConnected)
{
    std::lock_guard<std::mutex> lock(s.clientMutex);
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
    if (const SessionPlan* plan = sessionPlan(index, keep)) {
        for (int k : plan->tags)
            if (changed(g_mqttTagArr[k]))
                return true;
        return false;
    }
    const int tags = tagCount();
    for (int k = 0; k < tags; ++k) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        if (t.sessionIndex == index && changed(t))
            return true;
    }
    return false;
}

void publishPoll(int index, MQTTAsync handle)
{
    const MqttSessionInfo& s = g_sessions[index];
    if (s.direction != "PUB" || MQTTAsync_isConnected(handle) == 0)
        return;
    if (s.publishMode == 1) {
        if (changedTagPending(index))
            publishSessionNow(index);
    } else if (s.publishMode == 2) {
        if (mqttGetTime() - s.lastPublishMs >= static_cast<int64_t>(s.publishInterval) * 1000)
            publishSessionNow(index);
    }
}

// True when the library reported a connection during the wait, even one
// that was already lost again by the time this thread looks.
bool waitForConnection(const MqttSessionInfo& s, uint64_t connectsBefore)
{
    auto made = [&] { return s.connected.load() || s.connectCount.load() != connectsBefore; };
    for (int elapsed = 0; !made() && driverRunning() && elapsed <= kConnectWaitLimitMs; elapsed += kWaitStepMs)
        sleepMs(kWaitStepMs);
    return made();
}

void runConnected(int index, MQTTAsync handle)
{
    const MqttSessionInfo& s = g_sessions[index];
    while (s.connected.load() && driverRunning()) {
        publishPoll(index, handle);
        sleepMs(kPollStepMs);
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
        reconnectWait(broker);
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
        reconnectWait(broker);
        return;
    }
    if (!waitForConnection(s, connectsBefore)) {
        gLogger.warn("[Session %s] connect timeout on %s — failover", s.name.c_str(), uri);
        clearClient(s, false);
        teardownClient(index, handle);
        ++failover;
        return;
    }
    runConnected(index, handle);
    gLogger.info("[Session %s] disconnected, cleaning up", s.name.c_str());
    clearClient(s, true);
    teardownClient(index, handle);
    if (driverRunning())
        reconnectWait(broker);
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
    uint64_t failover = 0;
    while (driverRunning())
        runAttempt(index, g_brokers[chain[failover % chain.size()]], failover);
    gLogger.info("[SessionThread] stopped '%s'", s.name.c_str());
}
