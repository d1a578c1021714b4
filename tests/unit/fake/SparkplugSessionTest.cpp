// A Sparkplug session's connections as the client library sees them: a clean
// session whatever the file says, no reconnect by the library, the NDEATH of
// the connection's bdSeq as its will (QoS 1, not retained), the NCMD
// subscription and the NBIRTH on connect, a refused attempt retried after
// the broker's interval, and the next bdSeq only after a connection that was
// made.
#include <gtest/gtest.h>

#include <string>

#include "SessionFixture.h"
#include "common/ConfigBuilder.h"
#include "payload/SparkplugCodec.h"

namespace fakesession
{
namespace
{

long long bdSeqIn(const std::string& payload)
{
    SparkplugPayload p;
    std::string why;
    if (!decodeSparkplug(payload.data(), payload.size(), p, why))
        return -1;
    for (const SparkplugMetric& m : p.metrics)
        if (m.hasName && m.name == "bdSeq")
            return static_cast<long long>(m.value.bits);
    return -1;
}

class SparkplugSession : public SessionFixture
{
};

TEST_F(SparkplugSession, ConnectionsCarryTheirOwnDeathAndBirth)
{
    testcommon::ConfigBuilder config;
    config.broker("B", 1883, "ReconnectInterval=\"1\"");
    config.session("s", "PUB", "B", "ignored",
        "PayloadType=\"SPARKPLUG\" GroupId=\"g\" EdgeNodeId=\"n\" CleanSession=\"0\" LastWillTopic=\"w\" "
        "LastWillPayload=\"x\"");
    config.tag("v", "s", "");
    start(config.text());

    // An attempt that fails keeps the number for the next one.
    ClientRecord first;
    ASSERT_TRUE(waitForConnectCall(0, first));
    ASSERT_EQ(first.connects.size(), 1u);
    const fakemqtt::ConnectCall& o = first.connects[0];
    EXPECT_EQ(o.cleansession, 1);
    EXPECT_EQ(o.automaticReconnect, 0);
    ASSERT_TRUE(o.hasWill);
    EXPECT_EQ(o.willTopic, "spBv1.0/g/NDEATH/n");
    EXPECT_EQ(o.willQos, 1);
    EXPECT_EQ(o.willRetained, 0);
    EXPECT_EQ(bdSeqIn(o.willMessage), 0);
    ASSERT_TRUE(fakemqtt::fireConnectFailure(first.id, -1));
    const Clock::time_point failedAt = Clock::now();

    // The library does not retry by itself: the session thread asks the
    // same, never-connected client again after the broker's
    // ReconnectInterval (1 s), not after the 10 s connect wait, and not at
    // once; the will keeps the number of the birth still to come.
    ASSERT_TRUE(fakemqtt::waitFor(
        [&](const std::vector<ClientRecord>&) {
            const auto cs = sessionClients();
            return !cs.empty() && cs[0].connects.size() > 1;
        },
        15s));
    const double retryMs = msBetween(failedAt, Clock::now());
    EXPECT_GE(retryMs, 1000.0 - kSlackMs);
    EXPECT_LT(retryMs, 1000.0 + 2 * kGridStepMs + 4 * kSlackMs);
    const ClientRecord second = sessionClients()[0];
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(bdSeqIn(second.connects[1].willMessage), 0);
    ASSERT_TRUE(fakemqtt::fireConnectSuccess(second.id));
    ASSERT_TRUE(fakemqtt::waitFor(
        [&](const std::vector<ClientRecord>&) {
            const auto cs = sessionClients();
            return !cs.empty() && !cs[0].sends.empty();
        },
        3s));
    const ClientRecord born = sessionClients()[0];
    ASSERT_EQ(born.subscriptions.size(), 1u);
    EXPECT_EQ(born.subscriptions[0], "spBv1.0/g/NCMD/n 1");
    EXPECT_EQ(born.sends[0].topic, "spBv1.0/g/NBIRTH/n");
    EXPECT_EQ(born.sends[0].qos, 0);
    EXPECT_EQ(born.sends[0].retained, 0);
    EXPECT_EQ(bdSeqIn(born.sends[0].payload), 0);

    // A connection that was made and lost: the next carries bdSeq 1.
    ASSERT_TRUE(fakemqtt::fireConnectionLost(second.id, "cut"));
    ClientRecord third;
    ASSERT_TRUE(waitForConnectCall(1, third, 5s));
    EXPECT_EQ(bdSeqIn(third.connects[0].willMessage), 1);
}

} // namespace
} // namespace fakesession
