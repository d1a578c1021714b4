// Messages of `drvhost run` itself, written to standard error as it was
// before the driver's log was routed elsewhere.
#pragma once

#include <string>

namespace drvrun
{

// Standard error as it was before the driver's log was pointed elsewhere;
// set once by the main thread before the driver starts.
extern int g_consoleErr;

// Writes "drvhost: TEXT" and a newline to g_consoleErr; async-signal-safe
// apart from building the line.
void consoleError(const std::string& text);

} // namespace drvrun
