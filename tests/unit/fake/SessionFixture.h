// The driver started on a configuration of the test's own, in this process,
// with the client library replaced by the fake (FakeMqttAsync.h): the
// session threads, connect options, callbacks and wake-ups run as they do
// in production, and the test plays the broker's side through the fake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FakeMqttAsync.h"
#include "common/BuildFlavour.h"
#include "common/TempFiles.h"
#include "driver/MQTTDriver.h"

namespace fakesession
{

using namespace std::chrono_literals;
using fakemqtt::ClientRecord;
using fakemqtt::Clock;

// Slack on every timing bound: sanitizers and the emulator slow each thread.
constexpr auto kSlack = testcommon::kSanitized || testcommon::kEmulated ? 120ms : 40ms;
// The session thread's poll step.
constexpr auto kGridStep = 200ms;
// The same in milliseconds as double, for comparisons with msBetween.
constexpr double kSlackMs = static_cast<double>(kSlack.count());
constexpr double kGridStepMs = static_cast<double>(kGridStep.count());

// The clients of sessions, in creation order: every client but the one the
// driver keeps for the library's lifetime (it never connects).
inline std::vector<ClientRecord> sessionClients()
{
    std::vector<ClientRecord> out;
    for (const ClientRecord& c : fakemqtt::clients())
        if (c.uri != "tcp://127.0.0.1:1")
            out.push_back(c);
    return out;
}

// The `n`th session client (0 first) once it has called MQTTAsync_connect.
inline bool waitForConnectCall(size_t n, ClientRecord& out, std::chrono::milliseconds timeout = 3s)
{
    const bool seen = fakemqtt::waitFor(
        [&](const std::vector<ClientRecord>&) {
            const auto cs = sessionClients();
            return cs.size() > n && !cs[n].connects.empty();
        },
        timeout);
    if (seen)
        out = sessionClients()[n];
    return seen;
}

inline double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class SessionFixture : public testing::Test
{
protected:
    void SetUp() override { fakemqtt::reset(); }
    void TearDown() override { driver_.stop(); }

    void start(const std::string& xml)
    {
        config_ = std::make_unique<testcommon::TempFile>(xml);
        driver_.start(config_->path());
    }

    // Starts the driver and connects its first session; the time of the
    // connect report.
    Clock::time_point startConnected(const std::string& xml, ClientRecord& client)
    {
        start(xml);
        EXPECT_TRUE(waitForConnectCall(0, client)) << "no session called MQTTAsync_connect";
        const Clock::time_point at = Clock::now();
        EXPECT_TRUE(fakemqtt::fireConnectSuccess(client.id));
        return at;
    }

    std::unique_ptr<testcommon::TempFile> config_;
    MQTT_Driver driver_;
};

} // namespace fakesession
