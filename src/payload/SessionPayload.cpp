#include "SessionPayload.h"

#include "config/MqttGlobals.h"
#include "config/SessionPlans.h"
#include "config/TagValue.h"
#include "JsonNode.h"
#include "JsonPath.h"

static std::string rawPayload(int sessionIndex, int tags, int precision)
{
    for (int k = 0; k < tags; ++k) {
        if (g_mqttTagArr[k].sessionIndex != sessionIndex)
            continue;
        return formatNumber(loadTagValue(g_mqttTagArr[k]), precision);
    }
    return std::string();
}

static std::string jsonPayload(int sessionIndex, int tags, int precision)
{
    JNode root;
    for (int k = 0; k < tags; ++k) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        if (t.sessionIndex != sessionIndex)
            continue;
        const std::vector<std::string> segments = splitJsonPath(t.jsonPath);
        if (segments.empty())
            continue;
        jnodeInsert(root, segments, loadTagValue(t));
    }
    return jnodeSerialize(root, precision);
}

static std::string renderTemplate(const JsonTemplate& t, int precision)
{
    std::string out;
    out.reserve(t.texts.front().size() + t.slots.size() * 24);
    for (size_t i = 0; i < t.slots.size(); ++i) {
        out += t.texts[i];
        appendJsonNumber(loadTagValue(g_mqttTagArr[t.slots[i]]), out, precision);
    }
    out += t.texts.back();
    return out;
}

// The compiled plan of the load writes the same bytes as walking the tag
// table; the walk remains for tables that have no valid plan.
std::string buildSessionPayload(int sessionIndex) { return buildSessionPayload(sessionIndex, g_sessions[sessionIndex].precision); }

std::string buildSessionPayload(int sessionIndex, int precision)
{
    const bool raw = g_sessions[sessionIndex].payloadType == "RAW";
    std::shared_ptr<const SessionPlans> keep;
    if (const SessionPlan* plan = sessionPlan(sessionIndex, keep)) {
        if (raw)
            return plan->tags.empty() ? std::string()
                                      : formatNumber(loadTagValue(g_mqttTagArr[plan->tags.front()]), precision);
        if (plan->hasTemplate)
            return renderTemplate(plan->payload, precision);
    }
    const int tags = tagCount();
    return raw ? rawPayload(sessionIndex, tags, precision) : jsonPayload(sessionIndex, tags, precision);
}
