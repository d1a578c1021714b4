// bench_e2e idle: CPU of 200 connected sessions that have nothing to do.

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "DriverUnderTest.h"
#include "E2eBasics.h"
#include "LoadSessions.h"
#include "Modes.h"
#include "config/MqttGlobals.h"
#include "support/ProcessStats.h"

namespace e2e
{

// Starts a private broker and a loaded driver, then measures what they consume while the calling
// thread sleeps. The baselines of publishes, per-thread CPU, process CPU and broker CPU are read
// before the sleep and subtracted from second readings after it, so connection and setup cost stay
// out of the figures. The driver is stopped once the last reading is taken, and only then are the
// results printed.
bool runIdle(const Options& o)
{
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("idle: %s", error.c_str());
        return false;
    }
    // Declared after the broker, so on each return path it is destroyed first, while the broker
    // object still exists.
    DriverUnderTest drv;
    if (!startLoad(o, drv, broker, deadline, "idle"))
        return false;
    const uint64_t pubBefore = totalCount(&MqttSessionInfo::publishCount);
    std::map<std::string, double> byName0 = cpuByThreadName();
    const double cpu0 = processCpuSeconds(), brokerCpu0 = childCpuSeconds(broker.pid());
    const int64_t t0 = nowNs();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    const double wall = static_cast<double>(nowNs() - t0) / 1e9;
    const double cpu = processCpuSeconds() - cpu0, brokerCpu = childCpuSeconds(broker.pid()) - brokerCpu0;
    const std::map<std::string, double> byName = cpuByThreadName();
    const uint64_t published = totalCount(&MqttSessionInfo::publishCount) - pubBefore;
    const int threads = brokertest::sampleProcess().threads;
    drv.stop();
    // CPU seconds over elapsed seconds, as a share of one core: 0.3 s used in a 10 s window gives
    // 3 percent.
    const double pct = 100.0 * cpu / wall;
    result("idle.sessions", o.sessions);
    result("idle.tags", o.sessions * o.tagsPerSession);
    result("idle.window_s", wall);
    result("idle.cpu_percent_one_core", pct);
    result("idle.target_cpu_percent", 2.0);
    result("idle.meets_target", pct < 2.0 ? 1 : 0);
    result("idle.broker_cpu_percent_one_core", 100.0 * brokerCpu / wall);
    result("idle.publishes_during_window", static_cast<double>(published));
    result("idle.process_threads", threads);
    for (const auto& [name, seconds] : byName) {
        // A thread that was not there at the first reading gets 0 from the map's operator[], so
        // all its CPU counts towards the window.
        const double share = 100.0 * (seconds - byName0[name]) / wall;
        result("idle.cpu_percent_threads_" + std::string(name == "bench_e2e" ? "session_and_main" : name), share);
    }
    std::printf("\n| idle: %d sessions, %d tags | value |\n|---|---|\n| process CPU, %% of one core | %.2f |\n"
                "| broker CPU, %% of one core | %.2f |\n| threads | %d |\n| publishes in window | %" PRIu64 " |\n\n",
        o.sessions, o.sessions * o.tagsPerSession, pct, 100.0 * brokerCpu / wall, threads, published);
    // A missed target shows only in idle.meets_target; the mode fails only when the broker or the
    // load does not start.
    return true;
}

} // namespace e2e
