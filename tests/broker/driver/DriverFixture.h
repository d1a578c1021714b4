// Runs the driver in this process against real brokers, with the driver's
// log captured so that tests can wait for and inspect its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/MQTTDriver.h"
#include "support/Process.h"

namespace drivertest
{

// Redirects standard error (where the logger writes) into a file for the
// fixture's lifetime; the log is replayed to the real standard error when a
// test fails.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;
    size_t count(const std::string& needle) const;
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t times = 1) const;

private:
    brokertest::TempDir dir_;
    std::string path_;
    int savedFd_ = -1;
};

// Polls `pred` every 10 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// One driver object with a configuration file of the test's own.
class DriverFixture : public testing::Test
{
protected:
    void TearDown() override;

    // Writes `xml` to a file and starts the driver on it; waits until the
    // configuration is loaded (the tags count reached `expectTags`).
    void startDriver(const std::string& xml, int expectTags);
    void stopDriver();
    // Drains tag `k` and adds every fresh, positive value to `into`: the
    // sequence numbers a failover test publishes.
    void collectSequence(int k, std::set<long>& into);

    std::unique_ptr<LogCapture> log_ = std::make_unique<LogCapture>();
    brokertest::TempDir configDir_ { "drvcfg" };
    std::string configPath_;
    MQTT_Driver driver_;
};

// "<Broker .../>" for a loopback broker.
std::string brokerXml(const std::string& name, int port, const std::string& extra = "");

// A SUB session "s" on primary P with one tag fed from {"v": ...}.
std::string subConfig(const std::string& brokers);

// The URIs of the session's "connecting to" lines, in log order.
std::vector<std::string> connectingUris(const std::string& log);

} // namespace drivertest
