#include "E2eBasics.h"

#include <MQTTAsync.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"

namespace e2e
{

// CLOCK_MONOTONIC is one clock for all processes of the machine, so the
// publisher's send times and this process's end times can be subtracted.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void sleepUs(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Polls `done` every `stepUs` until it holds or the deadline (or `limitS`,
// whichever comes first) passes.
bool pollUntil(const std::function<bool()>& done, const Deadline& deadline, double limitS, int stepUs)
{
    const Deadline own(limitS);
    while (!done()) {
        if (deadline.passed() || own.passed())
            return done();
        sleepUs(stepUs);
    }
    return true;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void result(const std::string& name, double value)
{
    std::printf("RESULT %s=%.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

void note(const char* fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    std::fputs("# ", stdout);
    std::vprintf(fmt, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

double cpuSecondsOf(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return cpuSecondsOf(u);
}

// CPU time of the calling thread, to leave the benchmark's own polling out
// of the driver's figures.
double threadCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_THREAD, &u);
    return cpuSecondsOf(u);
}

// Nanoseconds on a CPU from a schedstat file: exact, where stat counts whole
// clock ticks that a thread waking for microseconds never reaches.
double schedstatSeconds(const std::filesystem::path& file)
{
    std::ifstream in(file);
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// CPU seconds of a single-threaded child (the broker).
double childCpuSeconds(pid_t pid) { return schedstatSeconds("/proc/" + std::to_string(pid) + "/schedstat"); }

// CPU seconds of this process's threads, summed by thread name. The session
// threads carry the process's name; the client library names its own
// ("MQTTAsync_rcv" decodes every message).
std::map<std::string, double> cpuByThreadName()
{
    std::map<std::string, double> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task/")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[name] += schedstatSeconds(entry.path() / "schedstat");
    }
    return out;
}

double threadCpuSeconds(const std::string& name) { return cpuByThreadName()[name]; }

std::string selfExe()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// Text of a file from byte `offset` on.
std::string readFrom(const std::string& path, std::streamoff offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::streamoff fileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// Waits for a child with a fine step, so that its exit time is measured to
// about 0.1 ms; `cpu` receives the child's CPU time. Returns the monotonic
// time of the exit, or 0 on timeout.
int64_t waitExitPrecise(pid_t pid, const Deadline& deadline, double limitS, int* status, double* cpu)
{
    if (pid <= 0)
        return 0; // never wait4(-1): that would reap any child, the broker included
    const Deadline own(limitS);
    for (;;) {
        rusage u {};
        const pid_t done = wait4(pid, status, WNOHANG, &u);
        if (done == pid && cpu != nullptr)
            *cpu = cpuSecondsOf(u);
        if (done == pid)
            return nowNs();
        if (done < 0)
            return 0;
        if (deadline.passed() || own.passed())
            return 0;
        sleepUs(100);
    }
}

void killChild(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    brokertest::waitForExit(pid, std::chrono::seconds(5));
}

// A pair of runs that would not end before the deadline is not started.
bool roomForPair(const Deadline& deadline, int64_t lastPairNs)
{
    return !deadline.passed() && deadline.secondsLeft() > 1.15 * static_cast<double>(lastPairNs) / 1e9;
}

} // namespace e2e
