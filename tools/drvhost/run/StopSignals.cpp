#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

namespace drvrun
{

// Written by the signal handler, read by the main thread.
volatile std::sig_atomic_t g_stopSignal = 0;
// The self-pipe that wakes the main thread's poll; set before the handlers
// are installed and never changed afterwards.
int g_wakePipe[2] = { -1, -1 };

static void onStopSignal(int sig)
{
    g_stopSignal = sig;
    const char byte = 's';
    if (write(g_wakePipe[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is pending anyway.
    }
}

bool installStopSignals()
{
    if (pipe2(g_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {
    };
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reader that goes away must end the run cleanly, not kill it mid-run.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void drainWakePipe()
{
    char buf[64];
    while (read(g_wakePipe[0], buf, sizeof buf) > 0) { }
}

} // namespace drvrun
