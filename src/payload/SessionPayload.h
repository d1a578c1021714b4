// The outbound payload of one publishing session.
#pragma once

#include <string>

// "RAW": the session's first tag's value as "%.<Precision>g" text (empty
// without tags). Any other payload type: one compact JSON document of every
// tag of the session that has a JSON path, numbers with the session's
// Precision significant digits. Reads tag values without a lock and changes
// nothing. The caller guarantees 0 <= sessionIndex < g_sessionCount.
std::string buildSessionPayload(int sessionIndex);

// The same with `precision` (1..17) in place of the session's.
std::string buildSessionPayload(int sessionIndex, int precision);
