// The outbound payload of one publishing session.
#pragma once

#include <string>

// "RAW": the session's first tag's value as "%.6g" text (empty without tags).
// Any other payload type: one compact JSON document of every tag of the
// session that has a JSON path. Reads tag values without a lock and changes
// nothing. The caller guarantees 0 <= sessionIndex < g_sessionCount.
std::string buildSessionPayload(int sessionIndex);
