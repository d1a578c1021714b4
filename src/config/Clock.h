#pragma once

#include <cstdint>

// The driver's one clock: wall-clock milliseconds since the Unix epoch.
int64_t mqttGetTime();
