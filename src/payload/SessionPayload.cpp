#include "SessionPayload.h"

#include "JsonNode.h"
#include "JsonPath.h"
#include "NumberText.h"
#include "RenderCache.h"
#include "SessionPlans.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"

static std::string rawPayload(const SessionPlan* plan, int sessionIndex, int precision)
{
    std::string out;
    forEachSessionTag(plan, sessionIndex, [&out, precision](int k, size_t) {
        out = formatNumber(loadTagValue(g_mqttTagArr[k]), precision);
        return false; // the first tag only
    });
    return out;
}

static std::string jsonPayload(const SessionPlan* plan, int sessionIndex, int precision)
{
    JNode root;
    forEachSessionTag(plan, sessionIndex, [&](int k, size_t i) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        const std::vector<std::string> segments = plan ? plan->segments[i] : splitJsonPath(t.jsonPath);
        if (!segments.empty())
            jnodeInsert(root, segments, loadTagValue(t));
    });
    return jnodeSerialize(root, precision);
}

// With the plan's cache, only the numbers that changed since the last
// payload are written again; the loop below is the plain form. The cache
// holds texts written at the session's own precision, so another precision
// (drvhost's preview) takes the plain form.
static std::string renderTemplate(const JsonTemplate& t, RenderCache* cache, int precision)
{
    std::string out;
    out.reserve(t.texts.front().size() + t.slots.size() * 24);
    if (cache != nullptr) {
        const auto valueOf = [](int k) { return loadTagValue(g_mqttTagArr[k]); };
        const auto write = [precision](double v, std::string& o) { appendJsonNumber(v, o, precision); };
        cache->render(t, decimalPointIsDot(), valueOf, write, out);
        return out;
    }
    for (size_t i = 0; i < t.slots.size(); ++i) {
        out += t.texts[i];
        appendJsonNumber(loadTagValue(g_mqttTagArr[t.slots[i]]), out, precision);
    }
    out += t.texts.back();
    return out;
}

// The compiled plan of the load writes the same bytes as walking the tag
// table; the walk serves tables that have no valid plan.
std::string buildSessionPayload(int sessionIndex, const SessionPlan* plan, int precision)
{
    if (g_sessions[sessionIndex].payload == PayloadKind::Raw)
        return rawPayload(plan, sessionIndex, precision);
    if (plan != nullptr && plan->hasTemplate)
        return renderTemplate(
            plan->payload, precision == g_sessions[sessionIndex].precision ? plan->rendered.get() : nullptr, precision);
    return jsonPayload(plan, sessionIndex, precision);
}

std::string buildSessionPayload(int sessionIndex, const SessionPlan* plan)
{
    return buildSessionPayload(sessionIndex, plan, g_sessions[sessionIndex].precision);
}

std::string buildSessionPayload(int sessionIndex)
{
    std::shared_ptr<const SessionPlans> keep;
    return buildSessionPayload(sessionIndex, sessionPlan(sessionIndex, keep));
}
