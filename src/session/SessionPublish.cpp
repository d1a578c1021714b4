#include "SessionPublish.h"

#include <MQTTAsync.h>

#include <string>

#include "SessionSend.h"
#include "SparkplugSession.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"
#include "config/SpinningLock.h"
#include "config/TagValue.h"
#include "payload/SampleTime.h"
#include "payload/SessionPayload.h"
#include "payload/SessionPlans.h"
#include "session/OfflineSession.h"

static void recordPublishedValues(int sessionIndex, const SessionPlan* plan)
{
    forEachSessionTag(plan, sessionIndex, [](int k, size_t) {
        MqttTagInfo& t = g_mqttTagArr[k];
        storeLastValue(t, loadTagValue(t));
    });
}

// A buffering session's payload goes through its offline buffer, which
// sends it at once when it can. False when the buffer is not open (before
// the session thread opened it or after it closed it): the caller then
// publishes as a session without one. Under clientMutex, as every send.
static bool publishBuffered(MqttSessionInfo& s, const SessionPlan* plan, std::string& payload, int64_t createdMs)
{
    OfflineEntry entry;
    entry.topic = s.topic;
    entry.payload = std::move(payload);
    entry.qos = s.qos;
    entry.retain = s.retain;
    entry.createdMs = createdMs;
    OfflineSession& buffer = offlineSession(s.index);
    if (buffer.queueBehindBacklog(entry)) {
        // Without clientMutex, which a send of the replay may hold. Mode 0
        // needs no publish time; modes 1 and 2 publish on the session
        // thread alone.
        if (s.publishMode != 0) {
            MutexLock lock(s.clientMutex);
            s.lastPublishMs = createdMs;
        }
        recordPublishedValues(s.index, plan);
        return true;
    }
    MutexLock lock(s.clientMutex);
    MQTTAsync client = s.client.load();
    const bool up = s.connected.load() && client != nullptr && MQTTAsync_isConnected(client) != 0;
    const OfflinePublish done = buffer.publish(s, entry, up ? client : nullptr);
    if (done == OfflinePublish::NotOpen) {
        payload = std::move(entry.payload);
        return false;
    }
    s.lastPublishMs = createdMs;
    recordPublishedValues(s.index, plan); // the buffer counted its send
    if (debugLogging())
        gLogger.debug("[Session %s] %s '%s' = %s", s.name.c_str(),
            done == OfflinePublish::Sent ? "published" : "buffered", s.topic.c_str(), entry.payload.c_str());
    return true;
}

bool publishSessionNow(int sessionIndex)
{
    if (sessionIndex < 0 || sessionIndex >= sessionCount())
        return false;
    MqttSessionInfo& s = g_sessions[sessionIndex];
    if (s.dir != SessionDirection::Publish)
        return false;
    if (isSparkplugSession(s))
        return publishSparkplugData(sessionIndex);
    // One plan for the payload and the record of what it carried.
    std::shared_ptr<const SessionPlans> keep;
    const SessionPlan* plan = sessionPlan(sessionIndex, keep);
    std::string payload = buildSessionPayload(sessionIndex, plan);
    const int64_t createdMs = mqttGetTime();
    if (!s.offline.timestampKey.empty() && s.payload != PayloadKind::Raw)
        addSampleTime(payload, s.offline.timestampKey, createdMs);
    if (sessionBuffers(s) && publishBuffered(s, plan, payload, createdMs))
        return true;

    unsigned long long count = 0;
    {
        SpinningLock lock(s.clientMutex);
        if (!sendSessionMessageLocked(s, s.topic, payload, s.qos, s.retain))
            return false;
        count = s.publishCount.fetch_add(1) + 1;
        s.lastPublishMs = mqttGetTime();
    }
    // After clientMutex: host threads of a mode-0 session queue on that lock,
    // and these stores land on the tag records the other writers write.
    recordPublishedValues(sessionIndex, plan);
    if (debugLogging())
        gLogger.debug(
            "[Session %s] published '%s' = %s (count=%llu)", s.name.c_str(), s.topic.c_str(), payload.c_str(), count);
    return true;
}
