// What the session paths of one load compile to: per session, its tags in
// table order with their pre-split JSON paths, and for a JSON publishing
// session the payload template. Built once per load so that publishing,
// decoding and change checks do not scan the whole tag table or split paths
// per message.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "config/MqttGlobals.h"
#include "payload/JsonIndex.h"
#include "payload/JsonNode.h"
#include "payload/RenderCache.h"

struct SessionPlan {
    std::vector<int> tags; // ascending table positions
    std::vector<std::vector<std::string>> segments; // per entry of `tags`
    std::vector<JsonKeyPath> keyPaths; // per entry of `tags`, in SessionPlans::keys
    bool hasTemplate = false;
    JsonTemplate payload; // slots are table positions
    std::unique_ptr<RenderCache> rendered; // payload's number texts; with hasTemplate
};

struct SessionPlans {
    int tagCount = 0; // the tag count they were built for
    JsonKeySet keys; // every JSON path key of the load; never changed once built
    std::vector<SessionPlan> sessions;
};

// The plans of the last load, or null. Readers on any thread hold the
// returned pointer for as long as they use it; a plan is valid only while
// tagCount() still equals its tagCount (a hot reload empties the counts).
std::shared_ptr<const SessionPlans> currentSessionPlans();

// The plan of one session when it is valid for the current tables, else
// null; `keep` holds the plans alive for the caller.
const SessionPlan* sessionPlan(int sessionIndex, std::shared_ptr<const SessionPlans>& keep);

// Loader only: drop the plans when a load begins, build them when it ends.
void clearSessionPlans();
void buildSessionPlans();

// The entry index a table walk passes: the tag has no entry in any plan.
inline constexpr size_t kNoPlanEntry = static_cast<size_t>(-1);

// Every walk over one session's tags. Calls visit(k, i) for each tag of
// session `sessionIndex` in table order, k being its table position and i its
// entry in the plan's per-tag vectors. With a plan only the session's own
// tags are visited; without one (null: no valid plan) the whole table is
// scanned and i is kNoPlanEntry. A visitor that returns bool ends the walk by
// returning false, and the walk then returns false. Any thread.
template <class Visit> bool forEachSessionTag(const SessionPlan* plan, int sessionIndex, Visit&& visit)
{
    auto step = [&visit](int k, size_t i) {
        if constexpr (std::is_same_v<decltype(visit(k, i)), bool>) {
            return visit(k, i);
        } else {
            visit(k, i);
            return true;
        }
    };
    if (plan != nullptr) {
        for (size_t i = 0; i < plan->tags.size(); ++i)
            if (!step(plan->tags[i], i))
                return false;
        return true;
    }
    const int tags = tagCount();
    for (int k = 0; k < tags; ++k)
        if (g_mqttTagArr[k].sessionIndex == sessionIndex && !step(k, kNoPlanEntry))
            return false;
    return true;
}
