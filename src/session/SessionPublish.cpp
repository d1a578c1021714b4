#include "SessionPublish.h"

#include <MQTTAsync.h>

#include <string>

#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"
#include "payload/SessionPlans.h"
#include "config/TagValue.h"
#include "payload/SessionPayload.h"
#include "SessionSend.h"
#include "SparkplugSession.h"

static void recordPublishedValues(int sessionIndex, const SessionPlan* plan)
{
    forEachSessionTag(plan, sessionIndex, [](int k, size_t) {
        MqttTagInfo& t = g_mqttTagArr[k];
        storeLastValue(t, loadTagValue(t));
    });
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
    const std::string payload = buildSessionPayload(sessionIndex, plan);

    MutexLock lock(s.clientMutex);
    if (!sendSessionMessageLocked(s, s.topic, payload, s.qos, s.retain))
        return false;
    const unsigned long long count = s.publishCount.fetch_add(1) + 1;
    s.lastPublishMs = mqttGetTime();
    recordPublishedValues(sessionIndex, plan);
    if (debugLogging())
        gLogger.debug("[Session %s] published '%s' = %s (count=%llu)", s.name.c_str(), s.topic.c_str(),
                      payload.c_str(), count);
    return true;
}
