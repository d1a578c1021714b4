// The replay logic of a session's offline buffer, with the client library's
// send replaced by a recorder: which entries go out, in what order, how many
// are in flight, and what a lost connection, a refusal and the bound do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/MqttGlobals.h"
#include "session/OfflineSession.h"

namespace
{

// Drives OfflineSession without a network. recordSend takes the place of the client library and
// appends each accepted send to g_sent with its ticket; the tests then act as the library's
// callbacks by handing those tickets to onDelivered or onFailed. next_ is the index of the first
// send not yet reported, so g_sent.size() - next_ is the number in flight. replayAll() alternates
// pumping and delivering until neither has anything left. g_sent and g_refuseNext are globals
// shared with the plain function recordSend, so SetUp resets them for each test.
struct Sent {
    uint64_t seq;
    std::string payload;
    OfflineTicket* ticket;
};

std::vector<Sent> g_sent;
int g_refuseNext = 0; // refuse this many sends with rc -3 (disconnected)

// A refused send returns before it is recorded, so g_sent holds accepted sends only and its order
// is the order on the wire.
int recordSend(MQTTAsync, const OfflineEntry& e, OfflineTicket* ticket)
{
    if (g_refuseNext > 0) {
        --g_refuseNext;
        return MQTTASYNC_DISCONNECTED;
    }
    g_sent.push_back({ e.seq, e.payload, ticket });
    return MQTTASYNC_SUCCESS;
}

// Only has to differ from null, which stands for no connection. It points at no real client, so it
// must not reach a call of the library itself.
MQTTAsync fakeClient() { return reinterpret_cast<MQTTAsync>(static_cast<uintptr_t>(0x1000)); }

class OfflineSessionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        gLogger.init("OfflineSessionTest", OrvikLogger::Info);
        g_sent.clear();
        g_refuseNext = 0;
        buffer.setSendFn(recordSend);
        settings.sessionIndex = 0;
        settings.name = "plant";
        settings.clientId = "plant";
        settings.maxCount = 1000;
    }
    void TearDown() override { buffer.close(); }

    // The settings are handed over here, so a test that changes one, such as the QoS 2 case, must
    // do so before this call.
    void open(size_t maxCount)
    {
        settings.maxCount = maxCount;
        buffer.open(settings);
    }

    // Whether a client is passed depends on the argument, not on connect(), so a test has to keep
    // the two in step. The session's clientMutex is held across the buffer's publish.
    OfflinePublish publish(int v, bool connected)
    {
        OfflineEntry e;
        e.topic = "plant/line1";
        e.payload = std::to_string(v);
        e.qos = 1;
        MutexLock lock(session.clientMutex);
        return buffer.publish(session, e, connected ? fakeClient() : nullptr);
    }

    void connect()
    {
        session.client.store(fakeClient());
        session.connected.store(true);
    }
    // The client is withdrawn before the buffer hears that the connection ended. Tickets still
    // outstanding get no report here.
    void disconnect()
    {
        session.connected.store(false);
        session.client.store(nullptr);
        buffer.connectionEnded();
    }

    // Reports the first `n` outstanding sends delivered.
    void deliver(size_t n)
    {
        // Reports in send order and stops at the end of g_sent, so n may be larger than what is
        // outstanding.
        for (size_t i = 0; i < n && next_ < g_sent.size(); ++i)
            buffer.onDelivered(g_sent[next_++].ticket);
    }
    // Used when a connection is lost: it keeps deliver() from reporting tickets of the old
    // connection. With 10 sent and 4 delivered, next_ moves from 4 to 10.
    void forgetOutstanding() { next_ = g_sent.size(); }

    // Pumps and delivers until nothing is left; the most sends in flight.
    size_t replayAll()
    {
        size_t most = 0;
        // The cap on rounds ends a replay that makes no progress, so such a test fails on its
        // values instead of hanging.
        for (int round = 0; round < 10000 && (buffer.hasWork() || next_ < g_sent.size()); ++round) {
            buffer.pump(session);
            // Has to be measured between pump and deliver, since deliver brings the number in
            // flight back to zero.
            most = std::max(most, g_sent.size() - next_);
            deliver(g_sent.size() - next_);
        }
        // Wherever a test expects bufferedNow to be 0, a tick has run since the last delivery.
        buffer.tick();
        return most;
    }

    std::vector<int> sentValues(size_t from = 0) const
    {
        std::vector<int> v;
        for (size_t i = from; i < g_sent.size(); ++i)
            v.push_back(std::atoi(g_sent[i].payload.c_str()));
        return v;
    }

    // The upper end is excluded: range(4, 11) is 4 to 10.
    static std::vector<int> range(int from, int to)
    {
        std::vector<int> v;
        for (int i = from; i < to; ++i)
            v.push_back(i);
        return v;
    }

    OfflineSession buffer;
    OfflineSettings settings;
    MqttSessionInfo session;
    size_t next_ = 0;
};

TEST_F(OfflineSessionTest, ABacklogGoesOutOldestFirstWithinTheWindow)
{
    open(5000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(publish(i, false), OfflinePublish::Buffered);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(buffer.counters().bufferedNow.load(), 1000u);
    connect();
    const size_t most = replayAll();
    // Equality proves two things: the window is never exceeded, and a backlog of 1000 fills it.
    EXPECT_EQ(most, static_cast<size_t>(kReplayWindow));
    EXPECT_EQ(sentValues(), range(0, 1000));
    EXPECT_EQ(buffer.counters().bufferedTotal.load(), 1000u);
    EXPECT_EQ(buffer.counters().replayed.load(), 1000u);
    EXPECT_EQ(buffer.counters().bufferedNow.load(), 0u);
    EXPECT_EQ(buffer.counters().resent.load(), 0u);
}

TEST_F(OfflineSessionTest, ConnectedPublishesGoOutAtOnceAndLeaveOnDelivery)
{
    open(100);
    connect();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(publish(i, true), OfflinePublish::Sent);
    EXPECT_EQ(sentValues(), range(0, 5));
    EXPECT_EQ(buffer.counters().bufferedNow.load(), 5u); // awaiting their acknowledgement
    deliver(5);
    buffer.tick();
    EXPECT_EQ(buffer.counters().bufferedNow.load(), 0u);
    // A payload sent at once counts in bufferedNow until its delivery, but is neither a buffered
    // nor a replayed one in the totals.
    EXPECT_EQ(buffer.counters().bufferedTotal.load(), 0u);
    EXPECT_EQ(buffer.counters().replayed.load(), 0u);
}

TEST_F(OfflineSessionTest, NewPayloadsQueueBehindAReplay)
{
    open(100);
    for (int i = 0; i < 10; ++i)
        publish(i, false);
    connect();
    EXPECT_EQ(publish(10, true), OfflinePublish::Buffered); // connected, but older entries wait
    EXPECT_TRUE(g_sent.empty());
    replayAll();
    EXPECT_EQ(sentValues(), range(0, 11));
    // Once the backlog is out a publish goes straight out again.
    publish(11, true);
    EXPECT_EQ(sentValues(10), (std::vector<int> { 10, 11 }));
}

TEST_F(OfflineSessionTest, ALostConnectionMidReplayResumesAtTheFirstUnacknowledged)
{
    open(100);
    for (int i = 0; i < 10; ++i)
        publish(i, false);
    connect();
    buffer.pump(session);
    // One pump must send all ten, so this test relies on a replay window of at least 10.
    ASSERT_EQ(g_sent.size(), 10u);
    deliver(4);
    forgetOutstanding(); // six never acknowledged
    disconnect();
    publish(10, false);
    connect();
    const size_t before = g_sent.size();
    replayAll();
    EXPECT_EQ(sentValues(before), range(4, 11));
    EXPECT_EQ(buffer.counters().resent.load(), 6u);
    // Counts entries, not sends: 10 sends before the loss and 7 after make 17, of which 6 were
    // repeats, leaving 11.
    EXPECT_EQ(buffer.counters().replayed.load(), 11u);
    EXPECT_EQ(buffer.counters().bufferedNow.load(), 0u);
}

TEST_F(OfflineSessionTest, ARefusedPublishIsBufferedAndReplayed)
{
    open(100);
    connect();
    g_refuseNext = 1;
    const std::string log = testsupport::captureStderr([&] { EXPECT_EQ(publish(0, true), OfflinePublish::Buffered); });
    EXPECT_NE(log.find("refused rc=-3; buffered for replay"), std::string::npos) << log;
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(buffer.counters().bufferedTotal.load(), 1u);
    // Published while 0 still waits, so the order 0, 1 shows that it did not overtake.
    publish(1, true);
    replayAll();
    EXPECT_EQ(sentValues(), range(0, 2));
}

TEST_F(OfflineSessionTest, AFailureReportSendsTheEntryAgain)
{
    open(100);
    connect();
    publish(0, true);
    publish(1, true);
    buffer.onFailed(g_sent[0].ticket);
    // Skips the ticket of 0, which has already been reported as failed, so that it is not reported
    // as delivered too.
    next_ = 1; // 1 is then delivered: only 0 goes again
    replayAll();
    EXPECT_EQ(sentValues(), (std::vector<int> { 0, 1, 0 }));
    EXPECT_EQ(buffer.counters().resent.load(), 1u);
    EXPECT_EQ(buffer.counters().bufferedNow.load(), 0u);
}

TEST_F(OfflineSessionTest, TheBoundKeepsTheNewestAndWarnsOncePerOutage)
{
    open(100);
    for (int i = 0; i < 1000; ++i)
        publish(i, false);
    EXPECT_EQ(buffer.counters().dropped.load(), 900u);
    connect();
    const std::string log = testsupport::captureStderr([&] { replayAll(); });
    EXPECT_EQ(testsupport::countOf(log, "dropped 900 oldest payloads during the outage"), 1u) << log;
    // The shorter text also matches a warning with another count, so a second warning of that kind
    // would show here.
    EXPECT_EQ(testsupport::countOf(log, "oldest payloads"), 1u) << log;
    EXPECT_EQ(sentValues(), range(900, 1000));
}

TEST_F(OfflineSessionTest, StopDropsAMemoryBacklogWithItsCount)
{
    open(100);
    for (int i = 0; i < 7; ++i)
        publish(i, false);
    const std::string log = testsupport::captureStderr([&] { buffer.close(); });
    EXPECT_NE(log.find("offline buffer: 7 buffered payloads dropped at stop"), std::string::npos) << log;
    EXPECT_EQ(buffer.counters().dropped.load(), 7u);
    EXPECT_EQ(publish(8, false), OfflinePublish::NotOpen); // closed: the caller's own path
}

} // namespace

namespace
{

// At QoS 2 the window is small enough for a broker's in-flight limit.
TEST_F(OfflineSessionTest, AtQos2TheWindowStaysBelowTheBrokersLimit)
{
    settings.qos = 2;
    open(1000);
    for (int i = 0; i < 100; ++i) {
        // Built by hand because the publish() helper fixes QoS at 1.
        OfflineEntry e;
        e.topic = "plant/line1";
        e.payload = std::to_string(i);
        e.qos = 2;
        MutexLock lock(session.clientMutex);
        buffer.publish(session, e, nullptr);
    }
    connect();
    const size_t most = replayAll();
    EXPECT_EQ(most, static_cast<size_t>(kReplayWindowQos2));
    EXPECT_EQ(sentValues(), range(0, 100));
}

} // namespace
