#include "SessionPublish.h"

#include <MQTTAsync.h>

#include <string>

#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"
#include "config/SessionPlans.h"
#include "config/TagValue.h"
#include "SessionPayload.h"

static void recordPublishedValues(int sessionIndex)
{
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

bool publishSessionNow(int sessionIndex)
{
    if (sessionIndex < 0 || sessionIndex >= sessionCount())
        return false;
    MqttSessionInfo& s = g_sessions[sessionIndex];
    if (s.direction != "PUB")
        return false;
    const std::string payload = buildSessionPayload(sessionIndex);

    std::lock_guard<std::mutex> lock(s.clientMutex);
    MQTTAsync client = s.client.load();
    if (!s.connected.load() || client == nullptr || MQTTAsync_isConnected(client) == 0) {
        countUp(s.counters.publishRefusals);
        return false;
    }
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    const int rc = MQTTAsync_send(client, s.topic.c_str(), static_cast<int>(payload.size()), payload.data(), s.qos,
                                  s.retain, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        sessionProblem(s, OrvikLogger::Warn, "[Session %s] publish to '%s' failed rc=%d", s.name.c_str(),
                       s.topic.c_str(), rc);
        countUp(s.counters.publishRefusals);
        return false;
    }
    const unsigned long long count = s.publishCount.fetch_add(1) + 1;
    countUp(s.counters.bytesOut, payload.size());
    s.lastPublishMs = mqttGetTime();
    recordPublishedValues(sessionIndex);
    if (debugLogging())
        gLogger.debug("[Session %s] published '%s' = %s (count=%llu)", s.name.c_str(), s.topic.c_str(),
                      payload.c_str(), count);
    return true;
}
