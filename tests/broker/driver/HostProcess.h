// The driver as a plug-in in a host process of its own (driver_host_runner),
// so that a test can let the host die without closing anything. Used by the
// test thread only. Owns the process: a host still running when the object
// goes is killed and reaped.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/Process.h"

class HostProcess
{
public:
    explicit HostProcess(std::string outputFile)
        : output_(std::move(outputFile))
    {
    }
    ~HostProcess()
    {
        if (pid_ > 0 && !brokertest::waitForExit(pid_, std::chrono::milliseconds(0))) {
            ::kill(pid_, SIGKILL);
            brokertest::waitForExit(pid_, std::chrono::seconds(5));
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Whether the runner and the plug-in it loads are built.
    static testing::AssertionResult built()
    {
        if (access(HOST_RUNNER_PATH, X_OK) != 0)
            return testing::AssertionFailure() << HOST_RUNNER_PATH << " is missing: build target driver_host_runner";
        if (access(PLUGIN_PATH, R_OK) != 0)
            return testing::AssertionFailure() << PLUGIN_PATH << " is missing: build target mqtt_driver";
        return testing::AssertionSuccess();
    }

    // Runs the host on `configFile`; the pid, or -1.
    pid_t start(const std::string& configFile)
    {
        pid_ = brokertest::spawnProcess({ HOST_RUNNER_PATH, PLUGIN_PATH, configFile }, output_);
        return pid_;
    }

    pid_t pid() const { return pid_; }

    // The host's standard output and error so far.
    std::string output() const { return brokertest::readTextFile(output_); }

    // The test has seen the host end.
    void forget() { pid_ = -1; }

private:
    std::string output_;
    pid_t pid_ = -1;
};
