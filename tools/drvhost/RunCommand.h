// `drvhost run`: the driver plug-in loaded and run as the host runtime runs
// it, reached only through its C entry points and IDDriver, with every tag
// shown live and commands taken from a script and from standard input.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
    std::string config; // the configuration file passed to start
    std::string driverPath; // empty: libmqtt_driver.so beside the drvhost executable
    std::string logFile; // empty: the log stays on standard error (below the table on a terminal)
    std::string scriptFile; // empty: commands come from standard input only
    int intervalMs = 1000; // between two snapshots of every tag
    double forSeconds = 0; // 0: until quit or a signal
    std::string statusJson; // empty: none; else the status document is written there every interval
};

// Reads the arguments that follow "run". False, with a one-line reason in
// `error`, for a missing configuration, an unknown option or a bad value.
bool parseRunOptions(const std::vector<std::string>& args, RunOptions& opts, std::string& error);

// Runs the driver until quit, --for or SIGINT/SIGTERM. Exit status: 0 when
// the driver stopped cleanly, 1 on an error (unreadable configuration or
// script, plug-in not loaded, stop that left the driver running), 3 when
// stop did not return within 5 seconds.
int runDriver(const RunOptions& opts);

// The command words of the run, for the tool's usage text.
const char* runCommandsHelp();
