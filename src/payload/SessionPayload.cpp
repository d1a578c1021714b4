#include "SessionPayload.h"

#include <cstdio>

#include "config/MqttGlobals.h"
#include "SessionPlans.h"
#include "config/TagValue.h"
#include "JsonNode.h"
#include "JsonPath.h"

static std::string formatRaw(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

static std::string rawPayload(const SessionPlan* plan, int sessionIndex)
{
    std::string out;
    forEachSessionTag(plan, sessionIndex, [&out](int k, size_t) {
        out = formatRaw(loadTagValue(g_mqttTagArr[k]));
        return false; // the first tag only
    });
    return out;
}

static std::string jsonPayload(const SessionPlan* plan, int sessionIndex)
{
    JNode root;
    forEachSessionTag(plan, sessionIndex, [&](int k, size_t i) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        const std::vector<std::string> segments = plan ? plan->segments[i] : splitJsonPath(t.jsonPath);
        if (!segments.empty())
            jnodeInsert(root, segments, loadTagValue(t));
    });
    return jnodeSerialize(root);
}

static std::string renderTemplate(const JsonTemplate& t)
{
    std::string out;
    out.reserve(t.texts.front().size() + t.slots.size() * 24);
    for (size_t i = 0; i < t.slots.size(); ++i) {
        out += t.texts[i];
        appendJsonNumber(loadTagValue(g_mqttTagArr[t.slots[i]]), out);
    }
    out += t.texts.back();
    return out;
}

// The compiled plan of the load writes the same bytes as walking the tag
// table; the walk serves tables that have no valid plan.
std::string buildSessionPayload(int sessionIndex, const SessionPlan* plan)
{
    if (g_sessions[sessionIndex].payload == PayloadKind::Raw)
        return rawPayload(plan, sessionIndex);
    if (plan != nullptr && plan->hasTemplate)
        return renderTemplate(plan->payload);
    return jsonPayload(plan, sessionIndex);
}

std::string buildSessionPayload(int sessionIndex)
{
    std::shared_ptr<const SessionPlans> keep;
    return buildSessionPayload(sessionIndex, sessionPlan(sessionIndex, keep));
}
