// Write rates of the offline stores and the memory cost of a buffered entry.
//
//   offline_store_bench [--count N] [--dir FOLDER]
//
// Writes N 50-tag JSON payloads (the size a 50-tag session publishes) into
// each store the way a disconnected session does: through
// OfflineSession::publish, under the session's clientMutex, with the session
// thread's 100 ms commit tick running beside it. Prints one line per store
// and the measured memory per entry beyond its bytes.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/MqttGlobals.h"
#include "session/OfflineBuffer.h"
#include "session/OfflineSession.h"

namespace
{

using Clock = std::chrono::steady_clock;

std::string fiftyTagPayload(int i)
{
    std::string p = "{";
    char buf[64];
    for (int k = 0; k < 50; ++k) {
        std::snprintf(buf, sizeof buf, "%s\"tag%02d\":%.6g", k ? "," : "", k, 1000.0 + i * 0.37 + k);
        p += buf;
    }
    p += ",\"ts\":1766300000000}";
    return p;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Writes `count` payloads through a disconnected session's buffer; writes/s.
double publishRate(const OfflineSettings& settings, int count, size_t& stored)
{
    OfflineSession& buffer = offlineSession(0);
    buffer.open(settings);
    MqttSessionInfo session;
    std::atomic<bool> done { false };
    std::thread tick([&] {
        while (!done.load()) {
            buffer.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string payloads[64];
    for (int i = 0; i < 64; ++i)
        payloads[i] = fiftyTagPayload(i);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        OfflineEntry e;
        e.topic = "plant/line1";
        e.payload = payloads[i % 64];
        e.qos = 1;
        e.createdMs = 1766300000000 + i;
        std::lock_guard<std::mutex> lock(session.clientMutex);
        buffer.publish(session, e, nullptr);
    }
    const auto end = Clock::now();
    done.store(true);
    tick.join();
    stored = buffer.counters().bufferedNow.load();
    buffer.close();
    return count / seconds(start, end);
}

size_t heapInUse() { return mallinfo2().uordblks; }

} // namespace

int main(int argc, char** argv)
{
    int count = 200000;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0)
            count = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
    }
    gLogger.init("offline_store_bench", OrvikLogger::Warn);
    const std::string payload = fiftyTagPayload(1);

    // Memory per entry: heap growth over `count` entries, less their bytes.
    {
        const size_t before = heapInUse();
        OfflineBuffer buffer(static_cast<size_t>(count), static_cast<size_t>(1) << 40);
        for (int i = 0; i < count; ++i) {
            OfflineEntry e;
            e.topic = "plant/line1";
            e.payload = payload;
            buffer.append(e);
        }
        const double perEntry = static_cast<double>(heapInUse() - before) / count;
        const double bytes = static_cast<double>(payload.size() + std::strlen("plant/line1"));
        std::printf("memory per entry: %.1f bytes for %.0f bytes of topic and payload (overhead %.1f)\n", perEntry,
            bytes, perEntry - bytes);
    }

    std::string spoolDir = dir + "/offline-bench-" + std::to_string(getpid());
    OfflineSettings settings;
    settings.sessionIndex = 0;
    settings.name = "bench";
    settings.clientId = "bench";
    settings.maxCount = static_cast<size_t>(count);

    size_t stored = 0;
    const double memoryRate = publishRate(settings, count, stored);
    std::printf("memory buffer: %.0f writes/s (%d payloads of %zu bytes, %zu kept)\n", memoryRate, count,
        payload.size(), stored);

    settings.spoolDir = spoolDir;
    const double spoolRate = publishRate(settings, count, stored);
    std::printf("spool (%s): %.0f writes/s (%d payloads of %zu bytes, %zu kept)\n", dir.c_str(), spoolRate, count,
        payload.size(), stored);
    std::system(("rm -rf '" + spoolDir + "'").c_str());
    return 0;
}
