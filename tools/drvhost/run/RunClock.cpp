#include "RunClock.h"

#include <chrono>
#include <cstdio>

namespace drvrun
{

// The driver stamps values with the wall clock, so ages are measured on it.
int64_t wallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string stamp(int64_t runMs)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "[t=%.1fs]", static_cast<double>(runMs) / 1000.0);
    return buf;
}

} // namespace drvrun
