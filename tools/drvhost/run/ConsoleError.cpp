#include "ConsoleError.h"

#include <unistd.h>

namespace drvrun
{

// Standard error as it was before the driver's log was pointed elsewhere;
// the watchdog's last words must reach the user, not the log file.
int g_consoleErr = STDERR_FILENO;

void consoleError(const std::string& text)
{
    const std::string line = "drvhost: " + text + "\n";
    if (write(g_consoleErr, line.data(), line.size()) < 0) {
        // Nowhere left to report to.
    }
}

} // namespace drvrun
