// Clocks, deadlines, figures and process readings shared by every mode of
// bench_e2e, and the bounded wait for its child processes.
#pragma once

#include <MQTTAsync.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/Process.h"

namespace e2e
{

using Clock = std::chrono::steady_clock;
using brokertest::TempDir;

constexpr int kFields = 50;
constexpr int kFieldsPerDevice = 10;
const char* const kDeviceFields[kFieldsPerDevice]
    = { "temp", "hum", "press", "volt", "amps", "rpm", "flow", "level", "state", "alarm" };

// CLOCK_MONOTONIC is one clock for all processes of the machine, so the
// publisher's send times and this process's end times can be subtracted.
int64_t nowNs();

void sleepUs(int us);

class Deadline
{
public:
    explicit Deadline(double seconds)
        : end_(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)))
    {
    }
    bool passed() const { return Clock::now() >= end_; }
    double secondsLeft() const { return std::chrono::duration<double>(end_ - Clock::now()).count(); }

private:
    Clock::time_point end_;
};

// Polls `done` every `stepUs` until it holds or the deadline (or `limitS`,
// whichever comes first) passes.
bool pollUntil(const std::function<bool()>& done, const Deadline& deadline, double limitS, int stepUs = 1000);

double median(std::vector<double> v);

void result(const std::string& name, double value);

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

double cpuSecondsOf(const rusage& u);

double processCpuSeconds();

// CPU time of the calling thread, to leave the benchmark's own polling out
// of the driver's figures.
double threadCpuSeconds();

// Nanoseconds on a CPU from a schedstat file: exact, where stat counts whole
// clock ticks that a thread waking for microseconds never reaches.
double schedstatSeconds(const std::filesystem::path& file);

// CPU seconds of a single-threaded child (the broker).
double childCpuSeconds(pid_t pid);

// CPU seconds of this process's threads, summed by thread name. The session
// threads carry the process's name; the client library names its own
// ("MQTTAsync_rcv" decodes every message).
std::map<std::string, double> cpuByThreadName();

double threadCpuSeconds(const std::string& name);

std::string selfExe();

// Text of a file from byte `offset` on.
std::string readFrom(const std::string& path, std::streamoff offset);

std::streamoff fileSize(const std::string& path);

// Waits for a child with a fine step, so that its exit time is measured to
// about 0.1 ms; `cpu` receives the child's CPU time. Returns the monotonic
// time of the exit, or 0 on timeout.
int64_t waitExitPrecise(pid_t pid, const Deadline& deadline, double limitS, int* status, double* cpu = nullptr);

void killChild(pid_t pid);

// A pair of runs that would not end before the deadline is not started.
bool roomForPair(const Deadline& deadline, int64_t lastPairNs);

} // namespace e2e
