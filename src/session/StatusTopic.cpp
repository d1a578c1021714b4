/*
 * Builds the run's status documents and sends them over one session's connection: retained states
 * on the state topic, unretained counters on the counters topic. Each document is assembled on
 * demand from the shared identity, the clocks and one store-and-forward entry per session.
 * statusWill hands the OfflineLost document to the connect options, while the publish functions go
 * through sendOnSession. The identity has no lock of its own, so renewStatusIdentity must not
 * overlap a reader; statusTextFor holds g_configLock shared for its whole run.
 */
#include "StatusTopic.h"

#include <MQTTAsync.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "OfflineSession.h"
#include "SparkplugSession.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionCounters.h"

#ifndef MQTT_DRIVER_VERSION
#define MQTT_DRIVER_VERSION "0.0.0"
#endif

namespace
{

constexpr int kStatusQos = 1;

std::string hostName()
{
    // The array is zeroed and gethostname gets one byte less than its size, so even a name cut to
    // fit ends in a null.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

StatusIdentity identityAt(int64_t startWallMs)
{
    StatusIdentity id;
    id.driver = g_drvType.empty() ? std::string("MQTT_Client") : g_drvType;
    id.name = g_drvName;
    id.version = MQTT_DRIVER_VERSION;
    id.host = hostName();
    id.pid = static_cast<int64_t>(getpid());
    id.startWallMs = startWallMs;
    return id;
}

StatusIdentity& identity()
{
    // Built with start time 0 on first use; only that first construction is thread-safe, not the
    // later assignment by renewStatusIdentity.
    static StatusIdentity id = identityAt(0);
    return id;
}

// Under the session's clientMutex, as every publish is.
bool sendOnSession(MqttSessionInfo& s, const std::string& topic, const std::string& payload, bool retained)
{
    MutexLock lock(s.clientMutex);
    MQTTAsync client = s.client.load();
    if (!s.connected.load() || client == nullptr || MQTTAsync_isConnected(client) == 0)
        return false;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    // No callbacks are set in opts, so success means that the library accepted the message, not
    // that the broker acknowledged it.
    const int rc = MQTTAsync_send(
        client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kStatusQos, retained ? 1 : 0, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        gLogger.warn("[Status] publish to '%s' failed rc=%d", topic.c_str(), rc);
        return false;
    }
    return true;
}

} // namespace

StoreAndForwardValues storeAndForwardOf(int index)
{
    StoreAndForwardValues v;
    const MqttSessionInfo& s = g_sessions[index];
    if (!sessionBuffers(s) || isSparkplugSession(s))
        return v;
    const OfflineCounters& c = offlineSession(index).counters();
    v.buffering = true;
    v.bufferedNow = countOf(c.bufferedNow);
    v.bufferedTotal = countOf(c.bufferedTotal);
    v.replayed = countOf(c.replayed);
    v.dropped = countOf(c.dropped);
    v.resent = countOf(c.resent);
    return v;
}

void renewStatusIdentity(int64_t startWallMs) { identity() = identityAt(startWallMs); }

const StatusIdentity& statusIdentity() { return identity(); }

std::string statusDocumentNow(StatusKind kind)
{
    // The clamp matters because a negative count cast to size_t would ask for an enormous vector.
    std::vector<StoreAndForwardValues> storeAndForward(static_cast<size_t>(std::max(sessionCount(), 0)));
    for (size_t i = 0; i < storeAndForward.size(); ++i)
        storeAndForward[i] = storeAndForwardOf(static_cast<int>(i));
    return buildStatusDocument(kind, identity(), StatusClock { mqttGetTime(), steadyNowMs() }, storeAndForward.data());
}

bool carriesStatus(int sessionIndex) { return g_status.publishes() && g_status.sessionIndex == sessionIndex; }

void statusWill(std::string& topic, std::string& payload)
{
    topic = g_status.stateTopic();
    // The text is fixed when the options are built, so its clocks and counters date from before
    // the connection, not from its loss.
    payload = statusDocumentNow(StatusKind::OfflineLost);
}

bool publishStatusState(int sessionIndex, StatusKind kind)
{
    if (!carriesStatus(sessionIndex))
        return false;
    return sendOnSession(g_sessions[sessionIndex], g_status.stateTopic(), statusDocumentNow(kind), true);
}

bool publishStatusCounters()
{
    if (!g_status.publishes())
        return false;
    return sendOnSession(
        g_sessions[g_status.sessionIndex], g_status.countersTopic(), statusDocumentNow(StatusKind::Counters), false);
}

bool statusTextFor(int session, std::string& out)
{
    SharedLock config(g_configLock);
    if (session < 0) {
        out = statusDocumentNow(MQTTdrvrunning.load() ? StatusKind::Counters : StatusKind::FinalCounters);
        return true;
    }
    // Checked under the lock, so the table cannot be reloaded between this test and the reads
    // below.
    if (session >= sessionCount())
        return false;
    const StoreAndForwardValues storeAndForward = storeAndForwardOf(session);
    return buildSessionStatus(session, StatusClock { mqttGetTime(), steadyNowMs() }, out, &storeAndForward);
}
