/*
 * Reads the system clock, so the value can jump when the host's time is set.
 */
#include "Clock.h"

#include <chrono>

int64_t mqttGetTime()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
