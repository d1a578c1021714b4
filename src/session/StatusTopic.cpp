#include "StatusTopic.h"

#include <MQTTAsync.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <shared_mutex>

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
    const int rc = MQTTAsync_send(
        client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kStatusQos, retained ? 1 : 0, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        gLogger.warn("[Status] publish to '%s' failed rc=%d", topic.c_str(), rc);
        return false;
    }
    return true;
}

} // namespace

void renewStatusIdentity(int64_t startWallMs) { identity() = identityAt(startWallMs); }

const StatusIdentity& statusIdentity() { return identity(); }

std::string statusDocumentNow(StatusKind kind)
{
    return buildStatusDocument(kind, identity(), StatusClock { mqttGetTime(), steadyNowMs() });
}

bool carriesStatus(int sessionIndex) { return g_status.publishes() && g_status.sessionIndex == sessionIndex; }

void statusWill(std::string& topic, std::string& payload)
{
    topic = g_status.stateTopic();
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
    return buildSessionStatus(session, StatusClock { mqttGetTime(), steadyNowMs() }, out);
}
