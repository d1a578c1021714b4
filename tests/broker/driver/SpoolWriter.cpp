// Usage: spool_writer CONFIG
// Runs the driver in this process on CONFIG, waits until its first session's
// offline buffer is open, then writes 1, 2, 3, ... into tag 0 once a
// millisecond and prints "wrote N" after each write, until it is killed (at
// most five minutes). The spool test kills it with SIGKILL mid-outage.
#include <chrono>
#include <cstdio>
#include <thread>

#include "config/MqttGlobals.h"
#include "driver/MQTTDriver.h"
#include "session/OfflineSession.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
        return 2;
    }
    MQTT_Driver driver;
    driver.start(argv[1]);
    for (int i = 0; i < 500 && !offlineSession(0).isOpen(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!offlineSession(0).isOpen()) {
        std::fprintf(stderr, "offline buffer not open\n");
        return 1;
    }
    auto next = std::chrono::steady_clock::now();
    for (long v = 1; v < 300000; ++v) {
        ExternTagData d {};
        d.value = static_cast<double>(v);
        driver.writeTag(0, &d);
        std::printf("wrote %ld\n", v);
        std::fflush(stdout);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    driver.stop();
    return 0;
}
