/*
 * Publishes the current tag values of one session, directly or through its offline buffer.
 * publishSessionNow builds the payload, adds the sample time if configured and offers it to
 * publishBuffered; when that returns false, the direct send takes over with the same payload. Both
 * paths record the values as last published once the message is queued or accepted for sending, so
 * a failed attempt leaves the last values alone.
 */
#include "SessionPublish.h"

#include <MQTTAsync.h>

#include <string>

#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionPlans.h"
#include "config/TagValue.h"
#include "SessionPayload.h"
#include "payload/SampleTime.h"
#include "session/OfflineSession.h"

static void recordPublishedValues(int sessionIndex)
{
    // keep must outlive the loop, since the plan points into the object it owns.
    std::shared_ptr<const SessionPlans> keep;
    if (const SessionPlan* plan = sessionPlan(sessionIndex, keep)) {
        for (int k : plan->tags)
            storeLastValue(g_mqttTagArr[k], loadTagValue(g_mqttTagArr[k]));
        return;
    }
    const int tags = tagCount();
    for (int k = 0; k < tags; ++k) {
        MqttTagInfo& t = g_mqttTagArr[k];
        if (t.sessionIndex == sessionIndex)
            storeLastValue(t, loadTagValue(t));
    }
}

static bool publishBuffered(MqttSessionInfo& s, std::string& payload, int64_t createdMs)
{
    OfflineEntry entry;
    entry.topic = s.topic;
    entry.payload = std::move(payload);
    entry.qos = s.qos;
    entry.retain = s.retain;
    entry.createdMs = createdMs;
    OfflineSession& buffer = offlineSession(s.index);
    if (buffer.queueBehindBacklog(entry)) {
        // Without clientMutex, which a replay's send may hold. Mode 0 needs
        // no publish time; modes 1 and 2 publish on the session thread alone.
        if (s.publishMode != 0) {
            std::lock_guard<std::mutex> lock(s.clientMutex);
            s.lastPublishMs = createdMs;
        }
        recordPublishedValues(s.index);
        return true;
    }
    // Held across the connection check and the publish, so the client handle is used under the
    // same lock as in the direct path.
    std::lock_guard<std::mutex> lock(s.clientMutex);
    MQTTAsync client = s.client.load();
    const bool up = s.connected.load() && client != nullptr && MQTTAsync_isConnected(client) != 0;
    const OfflinePublish done = buffer.publish(entry, up ? client : nullptr);
    if (done == OfflinePublish::NotOpen) {
        // The text was moved into the entry, so it goes back to the caller, which still has to
        // send it.
        payload = std::move(entry.payload);
        return false;
    }
    s.lastPublishMs = createdMs;
    recordPublishedValues(s.index);
    // A message that was only stored is not counted as published here.
    if (done == OfflinePublish::Sent)
        s.publishCount.fetch_add(1);
    return true;
}

bool publishSessionNow(int sessionIndex)
{
    if (sessionIndex < 0 || sessionIndex >= sessionCount())
        return false;
    MqttSessionInfo& s = g_sessions[sessionIndex];
    if (s.direction != "PUB")
        return false;
    std::string payload = buildSessionPayload(sessionIndex);
    const int64_t createdMs = mqttGetTime();
    // The payload carries the same createdMs that the buffer entry gets, so a message sent late
    // still shows when it was built.
    if (!s.offline.timestampKey.empty() && s.payloadType != "RAW")
        addSampleTime(payload, s.offline.timestampKey, createdMs);
    if (sessionBuffers(s) && publishBuffered(s, payload, createdMs))
        return true;

    // publishBuffered has released this non-recursive mutex by the time it returns, so it can be
    // taken again here.
    std::lock_guard<std::mutex> lock(s.clientMutex);
    MQTTAsync client = s.client.load();
    if (!s.connected.load() || client == nullptr || MQTTAsync_isConnected(client) == 0)
        return false;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    const int rc = MQTTAsync_send(client, s.topic.c_str(), static_cast<int>(payload.size()), payload.data(), s.qos,
                                  s.retain, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        gLogger.warn("[Session %s] publish to '%s' failed rc=%d", s.name.c_str(), s.topic.c_str(), rc);
        return false;
    }
    // fetch_add returns the count before the addition, hence the extra 1 for the log line.
    const unsigned long long count = s.publishCount.fetch_add(1) + 1;
    s.lastPublishMs = mqttGetTime();
    recordPublishedValues(sessionIndex);
    if (debugLogging())
        gLogger.debug("[Session %s] published '%s' = %s (count=%llu)", s.name.c_str(), s.topic.c_str(),
                      payload.c_str(), count);
    return true;
}
