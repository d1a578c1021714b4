// The driver running in the benchmark's own process, its configuration
// file and its log.
#pragma once

#include <unistd.h>

#include <string>

#include "E2eBasics.h"
#include "config/MqttGlobals.h"
#include "driver/MQTTDriver.h"
#include "support/Process.h"

namespace e2e
{

// Standard error (the driver's log) goes to a file for the whole run.
void redirectDriverLog(std::string& path);

size_t countInFile(const std::string& path, const std::string& needle);

bool tagQueuesReady(int n);

std::string brokerXml(int port);

std::string tagXml(const std::string& name, const std::string& session, const std::string& path, double init);

// The driver in this process on one configuration file.
class DriverUnderTest
{
public:
    DriverUnderTest()
        : dir_("bench-drvcfg")
    {
    }
    ~DriverUnderTest() { driver_.stop(); }
    DriverUnderTest(const DriverUnderTest&) = delete;
    DriverUnderTest& operator=(const DriverUnderTest&) = delete;

    bool start(const std::string& xml, int tags, const Deadline& deadline)
    {
        const std::string path = dir_.file("driver.xml");
        brokertest::writeTextFile(path, xml);
        driver_.start(path);
        return pollUntil([&] { return tagCount() >= tags && tagQueuesReady(tags); }, deadline, 10);
    }

    // All sessions connected, and every SUB session's subscription seen by the broker.
    bool allConnected(const Deadline& deadline, double limitS)
    {
        return pollUntil(
            [&] {
                for (int i = 0; i < sessionCount(); ++i)
                    if (!g_sessions[i].connected.load()
                        || (g_sessions[i].dir == SessionDirection::Subscribe
                            && g_sessions[i].subscribeCount.load() == 0))
                        return false;
                return sessionCount() > 0;
            },
            deadline, limitS, 10000);
    }

    void stop() { driver_.stop(); }
    MQTT_Driver& driver() { return driver_; }

private:
    TempDir dir_;
    MQTT_Driver driver_;
};

} // namespace e2e
