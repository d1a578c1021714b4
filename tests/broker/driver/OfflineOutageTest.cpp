// Store and forward against real brokers: a publishing session keeps
// producing while its broker is gone, and everything it produced arrives,
// in order, once a broker of its chain is back.
//
// Each row of the outage table runs one session through one outage and
// prints an "OUTAGE row=..." line with its figures. An observer with a
// persistent session (QoS 0 messages queued too) keeps a subscription on the
// broker across its restart, so nothing the broker accepted while the
// observer reconnects is missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "StatusDocs.h"
#include "config/MqttGlobals.h"
#include "session/OfflineSession.h"
#include "session/StatusTopic.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace
{

const char* kTopic = "out/plant";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The bound on replaying a backlog once the broker is back; sanitized builds
// run the client library and the driver several times slower.
constexpr auto kDrainBound = kSanitized ? std::chrono::seconds(200) : std::chrono::seconds(15);

struct OutageRow {
    const char* name;
    int mode; // PublishMode
    int qos;
    int outageSeconds; // broker stopped for this long; with failover: the primary stays down
    bool failover; // a SECONDARY takes over
};

std::string sessionXml(const OutageRow& row, const std::string& extra)
{
    return "<Session Name=\"plant\" Direction=\"PUB\" Broker=\"P\" Topic=\"" + std::string(kTopic) + "\" QoS=\""
        + std::to_string(row.qos) + "\" PublishMode=\"" + std::to_string(row.mode)
        + "\" PublishInterval=\"1\" ClientId=\"plant-" + std::to_string(getpid()) + "\" " + extra + "/>";
}

std::string configXml(const std::string& brokers, const std::string& session, const std::string& drv = "")
{
    return "<Options>" + drv + "<BrokerList>" + brokers + "</BrokerList><SessionList>" + session
        + "</SessionList><Tags><Tag Name=\"v\" Session=\"plant\" JSONPath=\"v\"/></Tags></Options>";
}

BrokerOptions keepingBroker()
{
    BrokerOptions o;
    o.persistent = true;
    o.extraConfig = { "queue_qos0_messages true", "max_queued_messages 0" };
    return o;
}

double numberAfter(const std::string& payload, const char* key)
{
    const size_t at = payload.find(key);
    return at == std::string::npos ? -1.0 : std::strtod(payload.c_str() + at + std::strlen(key), nullptr);
}

struct Received {
    long v;
    long long ts;
};

std::vector<Received> parse(const std::vector<ReceivedMessage>& messages)
{
    std::vector<Received> out;
    for (const auto& m : messages)
        out.push_back({ static_cast<long>(numberAfter(m.payload, "\"v\":")),
            static_cast<long long>(numberAfter(m.payload, "\"ts\":")) });
    return out;
}

bool connectObserver(TestClient& observer, const MosquittoBroker& broker)
{
    ClientOptions o;
    o.cleanSession = false;
    return observer.connect(broker.uri(), "observer-" + std::to_string(getpid()), o) && observer.subscribe(kTopic, 2);
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A mode 0 value the session may have had in flight when it saw the loss:
// written before it, at most one window back.
bool mode0InFlightAtLoss(const OutageRow& row, long v, long writtenAtLoss)
{
    return row.mode == 0 && v <= writtenAtLoss && v > writtenAtLoss - kReplayWindow;
}

class OfflineOutageTest : public DriverFixture, public testing::WithParamInterface<OutageRow>
{
};

// Mode 0 writes 1000 values a second; modes 1 and 2 change the value every
// 10 ms and the session publishes at its own pace (every 200 ms poll, every
// 1 s). The writer runs one second before the outage, through it, and two
// seconds after the broker is back.
TEST_P(OfflineOutageTest, EveryBufferedPayloadArrivesInOrder)
{
    const OutageRow row = GetParam();
    // Sanitized builds replay several times slower; a long outage there
    // would outlast the test's time limit on a loaded machine.
    const int outageSeconds = kSanitized ? std::min(row.outageSeconds, 5) : row.outageSeconds;
    MosquittoBroker primary(keepingBroker());
    ASSERT_TRUE(primary.isRunning()) << primary.lastError();
    std::unique_ptr<MosquittoBroker> secondary;
    std::string brokers = brokerXml("P", primary.port());
    if (row.failover) {
        secondary = std::make_unique<MosquittoBroker>(keepingBroker());
        ASSERT_TRUE(secondary->isRunning()) << secondary->lastError();
        brokers += brokerXml("S", secondary->port(), "Role=\"SECONDARY\" FailoverOf=\"P\"");
    }
    TestClient observer;
    ASSERT_TRUE(connectObserver(observer, primary)) << observer.lastError();
    TestClient secondObserver;
    if (row.failover) {
        ASSERT_TRUE(connectObserver(secondObserver, *secondary)) << secondObserver.lastError();
    }

    startDriver(configXml(brokers, sessionXml(row, "OfflineBufferSize=\"100000\" TimestampKey=\"ts\"")), 1);
    ASSERT_TRUE(log_->waitFor("[Session plant] connected to broker", 15s));

    const auto period = row.mode == 0 ? 1ms : 10ms;
    // The writer stops by itself two seconds after the broker is back,
    // however long the replay takes.
    std::atomic<SteadyClock::rep> stopAt { SteadyClock::time_point::max().time_since_epoch().count() };
    std::atomic<long> written { 0 };
    std::atomic<long> writtenAtLoss { -1 }; // the last value written before the driver saw the loss
    std::thread writer([&] {
        auto next = SteadyClock::now();
        for (long v = 1; v < 1000000 && SteadyClock::now().time_since_epoch().count() < stopAt.load(); ++v) {
            ExternTagData d {};
            d.value = static_cast<double>(v);
            driver_.writeTag(0, &d);
            written.store(v);
            if (writtenAtLoss.load() < 0 && !g_sessions[0].connected.load())
                writtenAtLoss.store(v - 1);
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
    // A failed assertion leaves the test early: the writer stops and is
    // joined on the way out.
    struct StopWriter {
        std::atomic<SteadyClock::rep>& at;
        std::thread& thread;
        ~StopWriter()
        {
            at.store(0);
            if (thread.joinable())
                thread.join();
        }
    } stopWriter { stopAt, writer };
    std::this_thread::sleep_for(1s);
    const long long outageStartMs = nowMs();
    primary.stop();
    std::this_thread::sleep_for(std::chrono::seconds(outageSeconds));
    if (row.failover) {
        ASSERT_TRUE(log_->waitFor("[Session plant] connected to broker", 30s, 2)) << "no failover";
    } else {
        ASSERT_TRUE(primary.start()) << primary.lastError();
        ASSERT_TRUE(connectObserver(observer, primary)) << observer.lastError();
    }
    const long long outageEndMs = nowMs();
    // How long the backlog takes to go out once a broker is back: until the
    // buffer holds no more than what is in flight.
    const auto backAt = SteadyClock::now();
    stopAt.store((backAt + 2s).time_since_epoch().count());
    const OfflineCounters& c = offlineSession(0).counters();
    ASSERT_TRUE(waitUntil([] { return g_sessions[0].connected.load(); }, 20s));
    const auto connectedAt = SteadyClock::now();
    const double reconnectMs = std::chrono::duration<double, std::milli>(connectedAt - backAt).count();
    // One deadline for catching up and for the last payload to arrive, so a
    // slow (sanitized) run stays inside the test's time limit.
    const auto drainDeadline = connectedAt + kDrainBound;
    waitUntil([&] { return c.bufferedNow.load() <= static_cast<uint64_t>(kReplayWindow); }, kDrainBound);
    const double caughtUpMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - connectedAt).count();
    writer.join();
    const long last = written.load();

    TestClient& after = row.failover ? secondObserver : observer;
    const auto drainStart = SteadyClock::now();
    const bool drained = waitUntil(
        [&] {
            if (c.bufferedNow.load() != 0)
                return false;
            const auto got = parse(after.messages());
            return !got.empty() && got.back().v == last;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(drainDeadline - SteadyClock::now(), SteadyClock::duration(std::chrono::seconds(1)))));
    const double drainMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - drainStart).count();
    EXPECT_TRUE(drained) << "backlog not replayed in time; buffered now " << c.bufferedNow.load();
    std::this_thread::sleep_for(300ms); // stragglers of a duplicate

    std::vector<Received> got = parse(observer.messages());
    if (row.failover) {
        const auto more = parse(secondObserver.messages());
        got.insert(got.end(), more.begin(), more.end());
    }
    // First arrivals in order; anything seen again is a duplicate.
    std::vector<Received> firsts;
    std::set<long> seen;
    size_t duplicates = 0;
    for (const auto& r : got) {
        if (!seen.insert(r.v).second) {
            ++duplicates;
            continue;
        }
        firsts.push_back(r);
    }
    // Everything produced after the session saw the loss arrives in order.
    // Payloads in flight at the loss are sent again after it; at QoS 2 the
    // broker may have released a later one of them before the cut, so one
    // of those can arrive after its successor (counted, not failed).
    size_t reordered = 0;
    long previous = -1; // a periodic session may publish the initial 0 first
    for (const Received& r : firsts) {
        if (mode0InFlightAtLoss(row, r.v, writtenAtLoss.load()) && r.v < previous) {
            ++reordered;
            continue;
        }
        ASSERT_LT(previous, r.v) << "out of order";
        previous = r.v;
    }
    EXPECT_LE(reordered, static_cast<size_t>(kReplayWindow));
    size_t lost = 0;
    long longestGapMs = 0;
    if (row.mode == 0) {
        for (long v = 1; v <= last; ++v) {
            if (seen.count(v))
                continue;
            ++lost;
            // At QoS 0 a payload the library wrote into the connection the
            // broker was closing has no acknowledgement to wait for; only
            // those may be missing.
            EXPECT_TRUE(row.qos == 0 && v <= writtenAtLoss.load()) << "value " << v << " lost";
        }
        EXPECT_LE(lost, 50u);
    } else {
        // The session kept producing through the outage: no gap between
        // consecutive sample times much beyond its publishing period.
        for (size_t i = 1; i < firsts.size(); ++i) {
            if (firsts[i].ts >= outageStartMs && firsts[i - 1].ts <= outageEndMs)
                longestGapMs = std::max<long>(longestGapMs, static_cast<long>(firsts[i].ts - firsts[i - 1].ts));
        }
        EXPECT_LT(longestGapMs, row.mode == 1 ? 1000 : 2000) << "production stopped during the outage";
        EXPECT_FALSE(firsts.empty());
        if (!firsts.empty()) {
            EXPECT_EQ(firsts.back().v, last) << "the last value did not arrive";
        }
    }
    if (row.qos == 0) {
        EXPECT_EQ(duplicates, 0u);
    }
    EXPECT_GT(c.bufferedTotal.load(), 0u);
    EXPECT_EQ(c.dropped.load(), 0u);
    const double drainBoundMs = std::chrono::duration<double, std::milli>(kDrainBound).count();
    EXPECT_LT(drainMs, drainBoundMs);
    std::printf(
        "OUTAGE row=%s mode=%d qos=%d outage_s=%d produced=%zu buffered=%llu replayed=%llu resent=%llu "
        "duplicates=%zu reordered=%zu lost=%zu longest_gap_ms=%ld reconnect_ms=%.0f caught_up_ms=%.0f drain_ms=%.0f\n",
        row.name, row.mode, row.qos, outageSeconds, firsts.size() + lost,
        static_cast<unsigned long long>(c.bufferedTotal.load()), static_cast<unsigned long long>(c.replayed.load()),
        static_cast<unsigned long long>(c.resent.load()), duplicates, reordered, lost, longestGapMs, reconnectMs,
        caughtUpMs, drainMs);
}

INSTANTIATE_TEST_SUITE_P(Outages, OfflineOutageTest,
    testing::Values(OutageRow { "mode0_qos1_5s", 0, 1, 5, false }, OutageRow { "mode0_qos0_5s", 0, 0, 5, false },
        OutageRow { "mode0_qos2_30s", 0, 2, 30, false }, OutageRow { "mode1_qos1_5s", 1, 1, 5, false },
        OutageRow { "mode2_qos1_5s", 2, 1, 5, false }, OutageRow { "mode0_qos1_failover", 0, 1, 1, true }),
    [](const testing::TestParamInfo<OutageRow>& info) { return std::string(info.param.name); });

class OfflineBoundTest : public DriverFixture
{
};

// 100 allowed, 1000 produced before the broker is reachable at all: the
// newest 100 arrive and 900 are counted dropped, with one warning. Then 5
// more go out at once on the writing thread. The counters document shows
// the buffer's figures, and the session's traffic counters count every send
// of the buffer once, replayed or not; so does the summary line at stop.
TEST_F(OfflineBoundTest, TheNewestArriveAndTheRestAreCountedDropped)
{
    // The observer's persistent subscription exists before the session can
    // reach the broker, so nothing of the replay can come before it.
    MosquittoBroker broker(keepingBroker());
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    TestClient observer;
    ASSERT_TRUE(connectObserver(observer, broker)) << observer.lastError();
    broker.stop();
    const OutageRow row { "bound", 0, 1, 0, false };
    startDriver(configXml(brokerXml("P", broker.port()), sessionXml(row, "OfflineBufferSize=\"100\""),
                    "<Drv SummaryInterval=\"60\"/>"),
        1);
    ASSERT_TRUE(waitUntil([] { return offlineSession(0).isOpen(); }, 5s));
    for (int v = 1; v <= 1000; ++v) {
        ExternTagData d {};
        d.value = v;
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
    }
    const OfflineCounters& c = offlineSession(0).counters();
    ASSERT_TRUE(waitUntil([&] { return c.bufferedTotal.load() == 1000; }, 5s)) << c.bufferedTotal.load();
    EXPECT_EQ(c.dropped.load(), 900u);
    EXPECT_EQ(c.bufferedNow.load(), 100u);
    ASSERT_TRUE(broker.start()) << broker.lastError();
    ASSERT_TRUE(connectObserver(observer, broker)) << observer.lastError();
    ASSERT_TRUE(log_->waitFor("[Session plant] connected to broker", 20s));
    const auto got = parse(observer.waitForMessages(100, 15s));
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(got[i].v, 901 + i);
    EXPECT_TRUE(waitUntil([&] { return c.replayed.load() == 100; }, 5s));
    EXPECT_EQ(log_->count("dropped 900 oldest payloads during the outage"), 1u);

    // Nothing waits now: these are sent by the writing thread itself.
    for (int v = 1001; v <= 1005; ++v) {
        ExternTagData d {};
        d.value = v;
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
    }
    const auto more = observer.waitForMessages(105, 15s);
    ASSERT_EQ(more.size(), 105u);
    uint64_t bytes = 0;
    for (const auto& m : more)
        bytes += m.payload.size();
    ASSERT_TRUE(waitUntil([&] { return c.bufferedNow.load() == 0; }, 5s)) << c.bufferedNow.load();

    std::string text;
    ASSERT_TRUE(statusTextFor(-1, text));
    const minijson::Value doc = statustest::parsed(text);
    const minijson::Value& s = doc["sessions"][0];
    const minijson::Value& sf = s["storeAndForward"];
    EXPECT_EQ(sf["bufferedNow"].asUnsigned(), 0u) << text;
    EXPECT_EQ(sf["bufferedTotal"].asUnsigned(), 1000u) << text;
    EXPECT_EQ(sf["replayed"].asUnsigned(), 100u) << text;
    EXPECT_EQ(sf["dropped"].asUnsigned(), 900u) << text;
    EXPECT_EQ(sf["resent"].asUnsigned(), 0u) << text;
    EXPECT_EQ(s["counters"]["published"].asUnsigned(), 105u) << text;
    EXPECT_EQ(s["counters"]["bytesOut"].asUnsigned(), bytes) << text;
    EXPECT_EQ(s["counters"]["publishRefusals"].asUnsigned(), 0u) << text;
    std::string entry;
    ASSERT_TRUE(statusTextFor(0, entry));
    EXPECT_NE(entry.find("\"storeAndForward\":{\"bufferedNow\":0,\"bufferedTotal\":1000,\"replayed\":100,"
                         "\"dropped\":900,\"resent\":0}"),
        std::string::npos)
        << entry;
    statustest::StatusDocs docs;
    docs.add(ReceivedMessage { "", text });
    docs.expectAllValid();

    // The first summary is the stop's (an hour apart), so it counts from zero.
    stopDriver();
    EXPECT_EQ(log_->count("[Session plant] summary: not connected"), 1u) << log_->text();
    EXPECT_NE(log_->text().find("; connections +1 (1), published +105 (105), bytesOut +" + std::to_string(bytes) + " ("
                  + std::to_string(bytes)
                  + "), sfBufferedTotal +1000 (1000), sfReplayed +100 (100), "
                    "sfDropped +900 (900)"),
        std::string::npos)
        << log_->text();
}

// Buffering needs both the switch and a bound: either alone leaves the
// session as it always was, and a write while disconnected is not kept.
TEST_F(OfflineBoundTest, WithoutBothSwitchAndBoundNothingIsBuffered)
{
    const char* halves[] = { "OfflineBuffer=\"1\"", "OfflineBuffer=\"0\" OfflineBufferSize=\"100\"" };
    for (const char* attributes : halves) {
        SCOPED_TRACE(attributes);
        BrokerOptions options;
        options.startNow = false;
        MosquittoBroker broker(options);
        const OutageRow row { "off", 0, 1, 0, false };
        const size_t connectsBefore = log_->count("[Session plant] connected to broker");
        startDriver(configXml(brokerXml("P", broker.port()), sessionXml(row, attributes)), 1);
        std::this_thread::sleep_for(300ms);
        ExternTagData d {};
        d.value = 7;
        driver_.writeTag(0, &d);
        EXPECT_FALSE(offlineSession(0).isOpen());
        ASSERT_TRUE(broker.start());
        TestClient observer;
        ASSERT_TRUE(observer.connect(broker.uri(), "observer") && observer.subscribe(kTopic, 1));
        ASSERT_TRUE(log_->waitFor("[Session plant] connected to broker", 20s, connectsBefore + 1));
        EXPECT_TRUE(observer.waitForMessages(1, 1500ms).empty());
        stopDriver();
    }
}

} // namespace

namespace
{

class OfflineResumeTest : public DriverFixture
{
};

// The broker goes away again halfway through replaying a backlog of 20,000:
// the replay resumes at the first payload not acknowledged, so every payload
// arrives, first arrivals in order, and what was sent twice is counted.
TEST_F(OfflineResumeTest, ALostConnectionMidReplayResumes)
{
    MosquittoBroker broker(keepingBroker());
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    TestClient observer;
    ASSERT_TRUE(connectObserver(observer, broker)) << observer.lastError();
    broker.stop();
    const OutageRow row { "resume", 0, 1, 0, false };
    startDriver(configXml(brokerXml("P", broker.port()), sessionXml(row, "OfflineBufferSize=\"100000\"")), 1);
    ASSERT_TRUE(waitUntil([] { return offlineSession(0).isOpen(); }, 5s));
    const int n = 20000;
    for (int v = 1; v <= n; ++v) {
        ExternTagData d {};
        d.value = v;
        driver_.writeTag(0, &d);
    }
    const OfflineCounters& c = offlineSession(0).counters();
    ASSERT_TRUE(broker.start()) << broker.lastError();
    ASSERT_TRUE(connectObserver(observer, broker)) << observer.lastError();
    ASSERT_TRUE(waitUntil([&] { return c.replayed.load() >= 2000; }, 20s)) << c.replayed.load();
    const uint64_t replayedAtCut = c.replayed.load();
    broker.stop();
    ASSERT_LT(replayedAtCut, static_cast<uint64_t>(n)) << "the replay ended before the cut";
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(broker.start()) << broker.lastError();
    ASSERT_TRUE(connectObserver(observer, broker)) << observer.lastError();
    ASSERT_TRUE(waitUntil([&] { return c.bufferedNow.load() == 0; }, kDrainBound)) << c.bufferedNow.load();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto got = parse(observer.messages());
            return !got.empty() && got.back().v == n;
        },
        10s));
    std::set<long> seen;
    long lastFirst = 0;
    size_t duplicates = 0;
    for (const Received& r : parse(observer.messages())) {
        if (!seen.insert(r.v).second) {
            ++duplicates;
            continue;
        }
        ASSERT_GT(r.v, lastFirst) << "out of order";
        lastFirst = r.v;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << "payloads lost";
    std::printf("RESUME backlog=%d replayed_at_cut=%llu replayed=%llu resent=%llu duplicates=%zu\n", n,
        static_cast<unsigned long long>(replayedAtCut), static_cast<unsigned long long>(c.replayed.load()),
        static_cast<unsigned long long>(c.resent.load()), duplicates);
}

} // namespace
