// The sample time of an outbound JSON payload (a session's TimestampKey).
#pragma once

#include <cstdint>
#include <string>

// Adds "key":ms as the last member of the JSON object `json` (key escaped as
// the payload builder escapes keys). Text that is not an object is left as
// it is.
void addSampleTime(std::string& json, const std::string& key, int64_t ms);
