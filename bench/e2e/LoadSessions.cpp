/*
 * Builds a configuration of many sessions and tags, starts the driver on it and returns once the
 * sessions are connected and quiet, so that a caller measures a settled process. startLoad hands
 * loadXml's text to the driver, then reads the shared g_sessions array up to sessionCount().
 * totalCount adds up one counter over that same array.
 */
#include "LoadSessions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "DriverUnderTest.h"
#include "E2eBasics.h"
#include "config/MqttGlobals.h"

namespace e2e
{

// Sessions of three kinds in turn: PUB on change (mode 1), PUB every hour
// (mode 2) and SUB; none of their values changes during the measurement.
std::string loadXml(int port, int sessions, int tagsPerSession)
{
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port) + "<SessionList>";
    for (int i = 0; i < sessions; ++i) {
        const std::string name = "s" + std::to_string(i);
        // With 200 sessions this gives 67 of kind 0, 67 of kind 1 and 66 SUB sessions.
        const int kind = i % 3;
        xml += "<Session Name=\"" + name + "\" Broker=\"B\" Topic=\"bench/load/" + name + "\" QoS=\"1\" "
            + (kind == 0        ? "Direction=\"PUB\" PublishMode=\"1\""
                    : kind == 1 ? "Direction=\"PUB\" PublishMode=\"2\" PublishInterval=\"3600\""
                                : "Direction=\"SUB\"")
            + "/>";
    }
    xml += "</SessionList><Tags>";
    // Five values share a device: i = 2, j = 7 gives tag "s2t7" in session "s2" with path
    // "dev1.v2".
    for (int i = 0; i < sessions; ++i)
        for (int j = 0; j < tagsPerSession; ++j)
            xml += tagXml("s" + std::to_string(i) + "t" + std::to_string(j), "s" + std::to_string(i),
                "dev" + std::to_string(j / 5) + ".v" + std::to_string(j % 5), j);
    return xml + "</Tags></Options>";
}

// The member pointer picks the counter. Each load is atomic but the sum is no snapshot: counters
// that move during the loop are read at slightly different moments.
uint64_t totalCount(std::atomic<uint64_t> MqttSessionInfo::*field)
{
    uint64_t n = 0;
    for (int i = 0; i < sessionCount(); ++i)
        n += (g_sessions[i].*field).load();
    return n;
}

bool startLoad(
    const Options& o, DriverUnderTest& drv, const BenchBroker& broker, const Deadline& deadline, const std::string& tag)
{
    const int tags = o.sessions * o.tagsPerSession;
    if (!drv.start(loadXml(broker.port(), o.sessions, o.tagsPerSession), tags, deadline)) {
        note("%s: configuration not loaded", tag.c_str());
        return false;
    }
    // The count for the message is taken after the wait has ended, so it includes a session that
    // connected in between.
    if (!drv.allConnected(deadline, 40)) {
        int up = 0;
        for (int i = 0; i < sessionCount(); ++i)
            up += g_sessions[i].connected.load() ? 1 : 0;
        note("%s: only %d of %d sessions connected", tag.c_str(), up, o.sessions);
        return false;
    }
    // Mode-2 sessions publish once right after connecting; let that pass.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
}

} // namespace e2e
