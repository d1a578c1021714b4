/*
 * Builds the session plans of a load and hands them out through one atomically swapped shared
 * pointer. A build fills a private object and stores it as its last step, so readers see either no
 * plans or finished ones. sessionPlan gives out a raw pointer into that object, which stays good
 * only while the caller's keep holds it.
 */
#include "SessionPlans.h"

#include <atomic>

#include "config/MqttGlobals.h"
#include "payload/JsonPath.h"

namespace
{

std::shared_ptr<const SessionPlans> g_plans; // std::atomic_load / atomic_store only

void compileTemplate(SessionPlan& plan)
{
    // Each leaf holds its tag's table position in place of a value, so the compiled slots tell
    // renderTemplate which tag to load.
    JNode shape;
    for (size_t i = 0; i < plan.tags.size(); ++i)
        if (!plan.segments[i].empty())
            jnodeInsert(shape, plan.segments[i], static_cast<double>(plan.tags[i]));
    plan.payload = jnodeCompile(shape);
    plan.rendered = std::make_unique<RenderCache>(plan.payload.slots.size());
    plan.hasTemplate = true;
}

} // namespace

std::shared_ptr<const SessionPlans> currentSessionPlans() { return std::atomic_load(&g_plans); }

const SessionPlan* sessionPlan(int sessionIndex, std::shared_ptr<const SessionPlans>& keep)
{
    keep = currentSessionPlans();
    if (!keep || keep->tagCount != tagCount())
        return nullptr;
    if (sessionIndex < 0 || sessionIndex >= static_cast<int>(keep->sessions.size()))
        return nullptr;
    return &keep->sessions[sessionIndex];
}

void clearSessionPlans() { std::atomic_store(&g_plans, std::shared_ptr<const SessionPlans>()); }

void buildSessionPlans()
{
    auto plans = std::make_shared<SessionPlans>();
    plans->tagCount = tagCount();
    plans->sessions.resize(static_cast<size_t>(sessionCount()));
    for (int k = 0; k < plans->tagCount; ++k) {
        const int s = g_mqttTagArr[k].sessionIndex;
        // A tag with an out-of-range session index enters no plan.
        if (s < 0 || s >= static_cast<int>(plans->sessions.size()))
            continue;
        SessionPlan& plan = plans->sessions[s];
        plan.tags.push_back(k);
        plan.segments.push_back(splitJsonPath(g_mqttTagArr[k].jsonPath));
        plan.keyPaths.push_back(plans->keys.add(g_mqttTagArr[k].jsonPath));
    }
    for (size_t s = 0; s < plans->sessions.size(); ++s)
        if (g_sessions[s].payload != PayloadKind::Raw)
            compileTemplate(plans->sessions[s]);
    std::atomic_store(&g_plans, std::shared_ptr<const SessionPlans>(std::move(plans)));
}
