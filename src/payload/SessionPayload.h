// The outbound payload of one publishing session.
#pragma once

#include <string>

struct SessionPlan;

// "RAW": the session's first tag's value as "%.6g" text (empty without tags).
// Any other payload type: one compact JSON document of every tag of the
// session that has a JSON path. Reads tag values without a lock and changes
// nothing. The caller guarantees 0 <= sessionIndex < g_sessionCount.
// `plan` is the session's plan from sessionPlan, or null to walk the table.
std::string buildSessionPayload(int sessionIndex, const SessionPlan* plan);
// The same with the current plan.
std::string buildSessionPayload(int sessionIndex);
