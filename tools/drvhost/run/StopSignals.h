// SIGINT and SIGTERM end a run: the handler records the signal and wakes
// the main thread's poll through a self-pipe.
#pragma once

#include <csignal>

namespace drvrun
{

// Written by the signal handler, read by the main thread.
extern volatile std::sig_atomic_t g_stopSignal;
// The self-pipe that wakes the main thread's poll; set before the handlers
// are installed and never changed afterwards.
extern int g_wakePipe[2];

// Creates the pipe and installs the handlers; SIGPIPE is ignored. False
// when the pipe cannot be made.
bool installStopSignals();
// Empties the pipe after a wake-up.
void drainWakePipe();

} // namespace drvrun
