// Usage: share_member CONFIG OUT IDLE_SECONDS
//
// One member of a shared subscription, in a process of its own as each
// instance of a scaled-out deployment is: runs the driver on CONFIG (one
// subscribing session, its first tag fed by every message), writes
// "subscribed" to standard output once the session has subscribed, and
// records every value decoded into tag 0 with its arrival time. Ends when
// nothing has arrived for IDLE_SECONDS after the first value (or after two
// minutes, or on SIGTERM), then writes OUT: one line "value arrival_ms" per
// decoded message, in arrival order.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/MqttGlobals.h"
#include "driver/MQTTDriver.h"
#include "tags/TagQueues.h"

namespace
{

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CONFIG OUT IDLE_SECONDS\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    const int64_t idleMs = std::stoi(argv[3]) * 1000LL;
    MQTT_Driver driver;
    driver.start(argv[1]);
    const int64_t started = nowMs();
    bool announced = false;
    std::vector<std::pair<double, int64_t>> got;
    int64_t lastArrival = 0;
    while (!g_stop && nowMs() - started < 120000) {
        if (!announced && sessionCount() > 0 && g_sessions[0].subscribeCount.load() > 0) {
            std::printf("subscribed\n");
            std::fflush(stdout);
            announced = true;
        }
        std::vector<ExternTagData> out;
        TagQueue taken;
        if (tagCount() > 0 && takeTagQueue(0, out, taken)) {
            const int64_t now = nowMs();
            for (const ExternTagData& d : out)
                got.emplace_back(d.value, now);
            for (const ExternTagData& d : taken)
                got.emplace_back(d.value, now);
            if (!out.empty() || !taken.empty())
                lastArrival = now;
        }
        if (lastArrival != 0 && nowMs() - lastArrival > idleMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    driver.stop();
    std::FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr)
        return 1;
    for (const auto& [value, at] : got)
        std::fprintf(f, "%.0f %lld\n", value, static_cast<long long>(at));
    std::fclose(f);
    return 0;
}
