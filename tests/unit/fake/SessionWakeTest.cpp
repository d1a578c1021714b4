// The session thread between the driver and the client library: what it
// does on a connect report and an arriving message, the 200 ms grid its
// publishes keep from the connection, and the events that wake it early (a
// lost connection, a host write to a publish-mode-1 session, the stop).
// Without those wake-ups an idle session sleeps up to 5 s, so every bound
// below fails if one is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "SessionFixture.h"
#include "common/ConfigBuilder.h"
#include "config/TagValue.h"

namespace fakesession
{
namespace
{

std::string subscriberConfig()
{
    testcommon::ConfigBuilder c;
    c.broker("B", 1883, "ReconnectInterval=\"1\"");
    c.session("s", "SUB", "B", "t/in", "QoS=\"1\" PayloadType=\"JSON\"");
    c.tag("v", "s", "JSONPath=\"v\"");
    return c.text();
}

std::string publisherConfig(int mode)
{
    testcommon::ConfigBuilder c;
    c.broker("B", 1883, "ReconnectInterval=\"1\"");
    c.session("p", "PUB", "B", "t/out", "PublishMode=\"" + std::to_string(mode) + "\"");
    c.tag("v", "p", "JSONPath=\"v\"");
    return c.text();
}

bool subscribed(int id)
{
    return fakemqtt::waitFor(
        [&](const std::vector<ClientRecord>&) {
            for (const ClientRecord& c : sessionClients())
                if (c.id == id && !c.subscriptions.empty())
                    return true;
            return false;
        },
        2s);
}

ClientRecord clientById(int id)
{
    for (const ClientRecord& c : sessionClients())
        if (c.id == id)
            return c;
    return {};
}

size_t sendsOf(int id) { return clientById(id).sends.size(); }

class SessionThread : public SessionFixture
{
};

TEST_F(SessionThread, ConnectReportSubscribesAndMessagesReachTheTag)
{
    ClientRecord client;
    startConnected(subscriberConfig(), client);
    ASSERT_TRUE(subscribed(client.id));
    EXPECT_EQ(clientById(client.id).subscriptions, std::vector<std::string> { "t/in 1" });

    ASSERT_TRUE(fakemqtt::fireMessage(client.id, "t/in", "{\"v\":42.5}"));
    ExternTagData d {};
    ASSERT_EQ(driver_.readTag(0, &d), 0);
    EXPECT_EQ(d.value, 42.5);
    EXPECT_EQ(d.quality, TAG_QUALITY_FRESH);
}

// Each host write wakes the mode-1 session; the publish still happens at
// the next tick of the grid that began with the connection, so any two
// publishes lie a whole number of 200 ms steps apart.
TEST_F(SessionThread, ModeOnePublishesAtTheNextGridTickAfterAWrite)
{
    ClientRecord client;
    startConnected(publisherConfig(1), client);
    std::this_thread::sleep_for(300ms); // any publish of the load's values has happened
    const double values[] = { 11, 22, 33 };
    const std::chrono::milliseconds pauses[] = { 0ms, 270ms, 430ms };
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(pauses[i]);
        const size_t before = sendsOf(client.id);
        ExternTagData d { values[i], TAG_QUALITY_FRESH, 0 };
        const Clock::time_point wrote = Clock::now();
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
        ASSERT_TRUE(
            fakemqtt::waitFor([&](const std::vector<ClientRecord>&) { return sendsOf(client.id) > before; }, 2s))
            << "write " << i << " was not published";
        const fakemqtt::SendCall s = clientById(client.id).sends[before];
        EXPECT_NE(s.payload.find(std::to_string(static_cast<int>(values[i]))), std::string::npos) << s.payload;
        EXPECT_EQ(s.topic, "t/out");
        const double after = msBetween(wrote, s.at);
        EXPECT_GE(after, 0);
        EXPECT_LE(after, kGridStepMs + kSlackMs) << "write " << i << ": the session did not wake for it";
        sent.push_back(s.at);
    }
    const double step = kGridStepMs;
    const double slack = kSlackMs;
    for (size_t i = 1; i < sent.size(); ++i) {
        const double apart = msBetween(sent[0], sent[i]);
        const double offGrid = std::fabs(apart - step * std::round(apart / step));
        EXPECT_LE(offGrid, slack) << "publishes " << apart << " ms apart are off the 200 ms grid";
    }
}

// A lost connection wakes the idle session: the client goes at the next
// tick, the tags turn not topical, and after ReconnectInterval a new client
// connects.
TEST_F(SessionThread, ConnectionLostTearsDownAtTheNextTickAndReconnects)
{
    ClientRecord client;
    startConnected(subscriberConfig(), client);
    ASSERT_TRUE(subscribed(client.id));
    std::this_thread::sleep_for(300ms); // the session thread is asleep
    const Clock::time_point lost = Clock::now();
    ASSERT_TRUE(fakemqtt::fireConnectionLost(client.id, "cut by the test"));

    ASSERT_TRUE(
        fakemqtt::waitFor([&](const std::vector<ClientRecord>&) { return clientById(client.id).destroyed; }, 2s));
    const ClientRecord gone = clientById(client.id);
    EXPECT_LE(msBetween(lost, gone.destroyedAt), kGridStepMs + kSlackMs)
        << "the lost connection did not wake the session";
    ExternTagData d {};
    ASSERT_EQ(driver_.readTag(0, &d), 0);
    EXPECT_NE(d.quality & TAG_QUALITY_NOT_TOPICAL, 0);

    ClientRecord next;
    ASSERT_TRUE(waitForConnectCall(1, next, 3s)) << "no new client after the loss";
    EXPECT_GE(msBetween(gone.destroyedAt, next.createdAt), 1000 - kSlackMs)
        << "the new client came before ReconnectInterval (1 s) passed";
    EXPECT_EQ(next.uri, client.uri);
}

// stop wakes every sleeping session thread: it returns long before the 5 s
// an idle session would otherwise sleep, after a graceful disconnect.
TEST_F(SessionThread, StopWakesAnIdleSessionAndDisconnectsIt)
{
    ClientRecord client;
    startConnected(subscriberConfig(), client);
    ASSERT_TRUE(subscribed(client.id));
    std::this_thread::sleep_for(300ms);
    const Clock::time_point asked = Clock::now();
    driver_.stop();
    EXPECT_LE(msBetween(asked, Clock::now()), 1000);
    const ClientRecord ended = clientById(client.id);
    EXPECT_GE(ended.disconnects, 1);
    EXPECT_TRUE(ended.destroyed);
}

} // namespace
} // namespace fakesession
