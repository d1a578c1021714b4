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
#include "ConnectOptionsV5.h"
#include "HalfReceivedStore.h"
#include "OfflineThread.h"
#include "ServerUri.h"
#include "SessionCallbacks.h"
#include "SessionCallbacksV5.h"
#include "SessionConnected.h"
#include "SessionWake.h"
#include "SparkplugSession.h"
#include "StatusTopic.h"
#include "config/BrokerChain.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"
#include "config/TagValue.h"
#include "config/TlsFiles.h"
#include "config/TlsResolution.h"
#include "payload/InboundDecode.h"
#include "payload/SessionPlans.h"
#include "session/SessionPublish.h"

bool driverRunning() { return MQTTdrvrunning.load(); }

namespace
{

constexpr int kWaitStepMs = 100;
constexpr int kConnectWaitMs = 10000;

// An attempt that fails before any network traffic (the library refuses to
// create or start the client, a TLS file is unusable) fails the same way
// every time; with a ReconnectInterval of 0 or less it would be retried in a
// busy loop, so such failures wait at least this long.
constexpr int kImmediateFailureWaitSeconds = 1;

// R seconds (at least `floorSeconds`), ending at once when the driver stops.
// A buffering session keeps producing meanwhile, in 100 ms steps.
void reconnectWait(int index, const MqttBrokerInfo& broker, int floorSeconds = 0)
{
    const int seconds = std::max(broker.reconnectInterval, floorSeconds);
    const auto deadline = WakeClock::now() + std::chrono::seconds(seconds);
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
    s.clientLost.store(false);
}

// Clears the session's handle under clientMutex before the library is told
// to end it, so that a publish on another thread never uses a handle that is
// being destroyed.
void clearClient(MqttSessionInfo& s, bool alsoConnected)
{
    MutexLock lock(s.clientMutex);
    if (alsoConnected) {
        s.connected.store(false);
        noteConnectionDown(s.counters, steadyNowMs());
    }
    s.client.store(nullptr);
}

// True when the library reported a connection during the wait, even one
// that was already lost again by the time this thread looks. The wait looks
// every 100 ms, up to 10 s, rather than waking on the connect report: a
// connection the broker drops at once is then torn down at least one step
// after it was started, not in the very instant the library reports it,
// which races the library's threads against the destroy (a use-after-free
// inside the library under AddressSanitizer). A failure report does not end
// the wait either: the same client tries again after ReconnectInterval,
// then after twice that and so on up to eight times it, for as long as the
// wait lasts. That client has never connected, so it holds nothing in
// flight; a client that has connected once is never connected again.
bool waitForConnection(const MqttSessionInfo& s, MQTTAsync handle, MQTTAsync_connectOptions& conn,
    const MqttBrokerInfo& broker, uint64_t connectsBefore, uint64_t failuresBefore)
{
    auto made = [&] { return s.connected.load() || s.connectCount.load() != connectsBefore; };
    // A refusal of the protocol version is final for this attempt.
    auto refused = [&] { return s.versionRefused.load(); };
    // An interval as long as the wait itself leaves nothing to retry in it.
    const int firstRetryMs = 1000 * std::clamp(broker.reconnectInterval, 1, kConnectWaitMs / 1000);
    int retryMs = firstRetryMs;
    int retryAtMs = -1; // elapsed time of the next retry; -1: none due
    uint64_t failuresSeen = failuresBefore;
    for (int elapsed = 0; !made() && !refused() && driverRunning() && elapsed < kConnectWaitMs;
         elapsed += kWaitStepMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
        // A buffering session keeps producing at each step.
        offlineDisconnectedStep(s.index, elapsed / kWaitStepMs, [&s] { producePoll(s.index); });
        const uint64_t failures = connectFailureCount(s.index);
        if (retryAtMs < 0 && failures != failuresSeen) {
            failuresSeen = failures;
            retryAtMs = elapsed + retryMs;
            retryMs = std::min(2 * retryMs, 8 * firstRetryMs);
        }
        if (retryAtMs >= 0 && elapsed >= retryAtMs && !made()) {
            retryAtMs = -1;
            MQTTAsync_connect(handle, &conn); // a refusal to start leaves the wait to end at 10 s
        }
    }
    return made();
}

// One connection attempt on one broker, with its waits. Advances the
// failover counter after a failure or timeout; a connection that was made
// and later lost leaves it, so the next attempt goes to the same broker.
void runAttempt(int index, const MqttBrokerInfo& broker, uint64_t& failover, bool& fallback31)
{
    MqttSessionInfo& s = g_sessions[index];
    const ResolvedTls tls = resolveTls(s, broker);
    // A string, not a fixed buffer: the host may be 253 bytes and the port
    // any int, and a cut URI would lose the port.
    const std::string uriText = serverUri(broker, tls.useTls);
    const char* uri = uriText.c_str();
    const std::string& clientId = s.clientId.empty() ? s.name : s.clientId;
    const int version = attemptMqttVersion(broker, fallback31);
    fallback31 = false;
    s.versionRefused.store(false);
    s.mqttVersion.store(version);

    s.counters.brokerIndex.store(static_cast<int>(&broker - g_brokers), std::memory_order_relaxed);
    if (tls.useTls) {
        const std::string unusable = unusableTlsFile(tls);
        if (!unusable.empty()) {
            sessionProblem(s, OrvikLogger::Error, "[Session %s] %s: no TLS connection to %s", s.name.c_str(),
                unusable.c_str(), uri);
            markSessionNotTopical(index);
            ++failover;
            reconnectWait(index, broker, kImmediateFailureWaitSeconds);
            return;
        }
    }
    MQTTAsync handle = nullptr;
    int rc = createSessionClient(
        &handle, uri, clientId.c_str(), version, keepsHalfReceived(s, version) ? halfReceivedPersistence() : nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        sessionProblem(
            s, OrvikLogger::Error, "[Session %s] MQTTAsync_create('%s') failed rc=%d", s.name.c_str(), uri, rc);
        logFailureReason(s, rc, nullptr);
        markSessionNotTopical(index);
        ++failover;
        reconnectWait(index, broker, kImmediateFailureWaitSeconds);
        return;
    }
    installClient(s, handle);
    s.attemptUsesTls.store(tls.useTls);
    const uint64_t connectsBefore = s.connectCount.load();
    const uint64_t failuresBefore = connectFailureCount(index);
    MQTTAsync_setCallbacks(handle, &s, connectionLost, messageArrived, nullptr);
    MQTTAsync_setConnected(handle, &s, onConnected);
    if (version == MQTTVERSION_5)
        MQTTAsync_setDisconnected(handle, &s, onDisconnected5);
    ConnectOptionSet options;
    ConnectPropertySet properties;
    buildConnectOptions(options, s, broker, tls);
    applyProtocolVersion(options.conn, properties, s, version);
    gLogger.info("[Session %s] connecting to %s (clientId=%s)", s.name.c_str(), uri, clientId.c_str());
    rc = MQTTAsync_connect(handle, &options.conn);
    if (rc != MQTTASYNC_SUCCESS) {
        sessionProblem(s, OrvikLogger::Warn, "[Session %s] MQTTAsync_connect start failed rc=%d", s.name.c_str(), rc);
        logFailureReason(s, rc, nullptr);
        markSessionNotTopical(index);
        clearClient(s, false);
        MQTTAsync_destroy(&handle);
        ++failover;
        reconnectWait(index, broker, kImmediateFailureWaitSeconds);
        return;
    }
    if (!waitForConnection(s, handle, options.conn, broker, connectsBefore, failuresBefore)) {
        const bool refused = s.versionRefused.load();
        if (!refused) {
            sessionProblem(s, OrvikLogger::Warn, "[Session %s] connect timeout on %s — failover", s.name.c_str(), uri);
            if (driverRunning()) // a stop also ends the wait
                countUp(s.counters.connectTimeouts);
        }
        // Also for a broker that never answered, so sent no failure report.
        markSessionNotTopical(index);
        clearClient(s, false);
        teardownClient(index, handle);
        offlineConnectionEnded(index);
        // A broker that refuses 3.1.1 itself is asked once more as 3.1;
        // every other refusal moves along the chain.
        if (refused && version == MQTTVERSION_3_1_1) {
            gLogger.warn("[Session %s] broker refused MQTT 3.1.1 — retrying as MQTT 3.1", s.name.c_str());
            fallback31 = true;
            return;
        }
        ++failover;
        return;
    }
    if (carriesStatus(index))
        publishStatusState(index, StatusKind::Online);
    const bool walk = runConnected(index, handle);
    // A deliberate end of a Sparkplug connection leaves the NDEATH that the
    // broker keeps as the will, which a clean disconnect discards.
    const bool sparkplug = isSparkplugSession(s);
    if (sparkplug && (walk || !driverRunning()))
        sparkplugPublishDeath(index);
    // The broker keeps the last state it was given: a deliberate stop says
    // so before the clean disconnect, which leaves the will unsent.
    if (!driverRunning() && carriesStatus(index))
        publishStatusState(index, StatusKind::OfflineStopped);
    // Cleared before the line is written: a connection the library reports
    // from here on is for a client on its way out and is ignored.
    clearClient(s, true);
    gLogger.info("[Session %s] disconnected, cleaning up", s.name.c_str());
    teardownClient(index, handle);
    offlineConnectionEnded(index);
    if (sparkplug)
        sparkplugConnectionEnded(index);
    // A walk waits too, so that a chain whose every broker reports the
    // primary host offline is not tried at connection speed.
    if (walk) {
        gLogger.info("[Session %s] primary host offline — moving to the next broker", s.name.c_str());
        ++failover;
    }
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
    if (isSparkplugSession(s)) {
        if (s.sparkplug.groupId.empty() || s.sparkplug.edgeNodeId.empty()) {
            gLogger.error("[Session %s] SPARKPLUG needs GroupId and EdgeNodeId — thread exiting", s.name.c_str());
            return;
        }
        sparkplugPrepareSession(index);
    }
    offlineThreadBegin(index);
    uint64_t failover = 0;
    bool fallback31 = false;
    while (driverRunning()) {
        const uint64_t before = failover;
        runAttempt(index, g_brokers[chain[failover % chain.size()]], failover, fallback31);
        if (failover != before && chain.size() > 1 && driverRunning())
            countUp(g_sessions[index].counters.failovers);
    }
    offlineThreadEnd(index);
    gLogger.info("[SessionThread] stopped '%s'", s.name.c_str());
}
