// What the session paths of one load compile to: per session, its tags in
// table order with their pre-split JSON paths, and for a JSON publishing
// session the payload template. Built once per load so that publishing,
// decoding and change checks do not scan the whole tag table or split paths
// per message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "payload/JsonIndex.h"
#include "payload/JsonNode.h"

struct SessionPlan {
    std::vector<int> tags;                          // ascending table positions
    std::vector<std::vector<std::string>> segments; // per entry of `tags`
    std::vector<JsonKeyPath> keyPaths;              // per entry of `tags`, in SessionPlans::keys
    bool hasTemplate = false;
    JsonTemplate payload; // slots are table positions
};

struct SessionPlans {
    int tagCount = 0; // the tag count they were built for
    JsonKeySet keys;  // every JSON path key of the load; never changed once built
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
