// The clocks of `drvhost run`: the wall clock the driver stamps values with,
// the steady clock the run is timed on, and the run-time stamp of each line.
#pragma once

#include <cstdint>
#include <string>

namespace drvrun
{

int64_t wallMs();
int64_t steadyMs();
// "[t=1.2s]" for a line printed `runMs` into the run.
std::string stamp(int64_t runMs);

} // namespace drvrun
