// The status document: every counter under its own key, texts that stay
// JSON whatever the configuration holds, and the last-error line that a
// reader never sees half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ConfigFixture.h"
#include "common/MiniJson.h"
#include "config/CounterValues.h"
#include "driver/StatusMonitor.h"
#include "payload/StatusDocument.h"

using cfgtest::ConfigFixture;

namespace
{

// Fixed values, so that documents can be compared word for word. The quotes in the name make each
// document built from it depend on escaping.
StatusIdentity identity()
{
    StatusIdentity id;
    id.driver = "MQTT_Client";
    id.name = "gw \"one\"";
    id.version = "1.0.0";
    id.host = "host-a";
    id.pid = 4242;
    id.startWallMs = 1766305278123;
    return id;
}

// A parse failure is reported with the document's text but doesn't stop the test, since a fatal
// assertion needs a function that returns void. The caller then goes on with whatever v holds.
minijson::Value parsed(const std::string& text)
{
    minijson::Value v;
    std::string error;
    EXPECT_TRUE(minijson::parse(text, v, &error)) << error << "\n" << text;
    return v;
}

// The atomic behind each key of the document, so that a counter read from
// the wrong field shows up as the wrong number under its key.
std::vector<std::atomic<uint64_t>*> countersInKeyOrder(MqttSessionInfo& s)
{
    // The order must be that of kCounterFields, because the tests match the two lists by index. A
    // new counter needs its entry at the same place in both. Some of the atomics sit in the
    // session itself, the others in its counters.
    SessionCounters& c = s.counters;
    return { &s.connectCount, &s.lostCount, &c.failovers, &c.connectTimeouts, &s.subscribeCount, &s.publishCount,
        &c.publishRefusals, &s.receiveCount, &c.bytesIn, &c.bytesOut, &c.valuesQueued, &c.valuesDropped,
        &c.pathsNotFound, &c.undecodable };
}

class StatusDocument : public ConfigFixture
{
protected:
    // The wall time becomes the document's printed time; the steady time serves to measure how
    // long a connection has lasted.
    StatusClock at(int64_t wallMs, int64_t steadyMs) const { return StatusClock { wallMs, steadyMs }; }
};

} // namespace

TEST_F(StatusDocument, EveryCounterAppearsUnderItsOwnKey)
{
    addBroker("P");
    const int a = addSession("a");
    const int b = addSession("b", "JSON", "SUB");
    std::vector<std::atomic<uint64_t>*> fields = countersInKeyOrder(g_sessions[a]);
    // Catches a counter added to only one of the two lists before they are compared by index.
    ASSERT_EQ(fields.size(), kCounterFieldCount);
    // Each counter gets a number of its own, 101 for the first up to 114 for the last, so two
    // swapped fields can't cancel out.
    for (size_t i = 0; i < fields.size(); ++i)
        fields[i]->store(101 + i);
    // Beyond 2^53, where a double would round.
    g_sessions[b].counters.bytesIn.store(9007199254740993ull);

    const minijson::Value doc = parsed(buildStatusDocument(StatusKind::Counters, identity(), at(1766305279000, 0)));
    ASSERT_EQ(doc["sessions"].items.size(), 2u);
    const minijson::Value& counters = doc["sessions"][0]["counters"];
    ASSERT_EQ(counters.members.size(), kCounterFieldCount);
    for (size_t i = 0; i < kCounterFieldCount; ++i) {
        EXPECT_EQ(counters.members[i].first, kCounterFields[i].key);
        EXPECT_EQ(counters.members[i].second.asUnsigned(), 101 + i) << kCounterFields[i].key;
    }
    // Compares the digits as written, so no number conversion on the reading side can hide a
    // rounding.
    EXPECT_EQ(doc["sessions"][1]["counters"]["bytesIn"].text, "9007199254740993");
    EXPECT_EQ(doc["sessions"][1]["counters"]["published"].asUnsigned(), 0u);
}

TEST_F(StatusDocument, HeaderNamesTheRunAndEachKindItsState)
{
    addBroker("P");
    addSession("a");
    struct Case {
        StatusKind kind;
        const char* state;
        const char* reason; // nullptr: no reason key
        // Decides on lastError and storeAndForward as well: the three keys appear together or not
        // at all.
        bool counters;
    };
    const Case cases[] = {
        { StatusKind::Online, "online", nullptr, false },
        { StatusKind::Counters, "online", nullptr, true },
        { StatusKind::OfflineLost, "offline", "connectionLost", false },
        { StatusKind::OfflineStopped, "offline", "stopped", false },
    };
    for (const Case& c : cases) {
        // A std::string can't be built from a null pointer, so a missing reason becomes an empty
        // text here.
        SCOPED_TRACE(c.state + std::string(c.reason ? c.reason : ""));
        const minijson::Value doc = parsed(buildStatusDocument(c.kind, identity(), at(1766305279456, 0)));
        EXPECT_EQ(doc["state"].text, c.state);
        // The key itself must be missing when there is no reason; an empty or null value wouldn't
        // do.
        EXPECT_EQ(doc.has("reason"), c.reason != nullptr);
        if (c.reason) {
            EXPECT_EQ(doc["reason"].text, c.reason);
        }
        EXPECT_EQ(doc["driver"].text, "MQTT_Client");
        EXPECT_EQ(doc["name"].text, "gw \"one\"");
        EXPECT_EQ(doc["version"].text, "1.0.0");
        EXPECT_EQ(doc["host"].text, "host-a");
        EXPECT_EQ(doc["pid"].asUnsigned(), 4242u);
        // The start time comes from the identity and the time below from the clock passed in, 1333
        // ms later, so mixing up the two sources shows.
        EXPECT_EQ(doc["startTime"].text, "2025-12-21T08:21:18.123Z");
        EXPECT_EQ(doc["time"].text, "2025-12-21T08:21:19.456Z");
        const minijson::Value& s = doc["sessions"][0];
        EXPECT_EQ(s["name"].text, "a");
        EXPECT_EQ(s.has("counters"), c.counters);
        EXPECT_EQ(s.has("lastError"), c.counters);
        EXPECT_EQ(s.has("storeAndForward"), c.counters);
    }
}

TEST_F(StatusDocument, ConfiguredTextsOfAnyBytesStayJson)
{
    addBroker("br\\oker");
    // Quote, newline and a control byte can't stand raw inside a JSON string. Each text below
    // holds at least one character that needs an escape.
    const int s = addSession("na\"me\n\x01");
    g_sessions[s].topic = "t/\t/\x1f";
    g_sessions[s].brokerIndex = 0;
    g_sessions[s].counters.lastError.record("Locator '\"x' not found\r", 1000);
    const minijson::Value doc = parsed(buildStatusDocument(StatusKind::Counters, identity(), at(0, 0)));
    const minijson::Value& entry = doc["sessions"][0];
    // Parsing must give back the very bytes that were configured, so dropping or replacing a
    // difficult character fails as surely as broken JSON.
    EXPECT_EQ(entry["name"].text, "na\"me\n\x01");
    EXPECT_EQ(entry["topic"].text, "t/\t/\x1f");
    EXPECT_EQ(entry["broker"].text, "br\\oker");
    EXPECT_EQ(entry["lastError"]["text"].text, "Locator '\"x' not found\r");
    EXPECT_EQ(entry["lastError"]["time"].text, "1970-01-01T00:00:01.000Z");
}

TEST_F(StatusDocument, BrokerIsTheOneOfTheLastAttemptElseThePrimary)
{
    addBroker("P");
    addBroker("S", "SECONDARY", "P");
    g_brokers[0].host = "10.0.0.1";
    g_brokers[0].port = 1883;
    g_brokers[1].host = "10.0.0.2";
    g_brokers[1].port = 8883;
    const int s = addSession("a");
    g_sessions[s].broker = "P";
    g_sessions[s].brokerIndex = 0;
    // This session names a broker that isn't in the table.
    const int orphan = addSession("b");
    g_sessions[orphan].broker = "nowhere";

    minijson::Value doc = parsed(buildStatusDocument(StatusKind::Online, identity(), at(0, 0)));
    // No attempt has been made yet, so the session's configured primary is shown.
    EXPECT_EQ(doc["sessions"][0]["broker"].text, "P");
    EXPECT_EQ(doc["sessions"][0]["brokerAddress"].text, "10.0.0.1:1883");
    EXPECT_EQ(doc["sessions"][1]["broker"].text, "nowhere");
    // The configured name is still shown for the orphan, but there is no entry to take a host and
    // port from, so the address is null.
    EXPECT_EQ(doc["sessions"][1]["brokerAddress"].type, minijson::Value::Type::Null);

    // The index in the counters is that of the last attempt and wins over the configured one,
    // which stays at 0 here.
    g_sessions[s].counters.brokerIndex.store(1);
    g_sessions[s].connected.store(true);
    doc = parsed(buildStatusDocument(StatusKind::Online, identity(), at(0, 0)));
    EXPECT_EQ(doc["sessions"][0]["broker"].text, "S");
    EXPECT_EQ(doc["sessions"][0]["brokerAddress"].text, "10.0.0.2:8883");
    EXPECT_TRUE(doc["sessions"][0]["connected"].boolean);
    EXPECT_FALSE(doc["sessions"][1]["connected"].boolean);
}

TEST_F(StatusDocument, TimeConnectedAddsEveryConnectionAndTheCurrentOne)
{
    addBroker("P");
    const int s = addSession("a");
    SessionCounters& c = g_sessions[s].counters;
    // The first connection runs from 1000 to 3000. The repeated report at 1500 must not restart
    // it, which would give 1500 ms, and the second loss at 3500 must not add to it.
    noteConnectionUp(c, 1000);
    noteConnectionUp(c, 1500); // a second report of the same connection
    noteConnectionDown(c, 3000);
    noteConnectionDown(c, 3500); // the thread's own teardown after the loss
    // While the session is down the total stands still, so asking at 9000 still gives 2000.
    EXPECT_EQ(connectedMsTotal(c, 9000), 2000);
    noteConnectionUp(c, 10000);
    std::string entry;
    // The open connection counts up to the steady time passed in: 2000 ms from before plus 10750 -
    // 10000 gives 2750.
    ASSERT_TRUE(buildSessionStatus(s, at(0, 10750), entry));
    EXPECT_EQ(parsed(entry)["connectedMs"].asUnsigned(), 2750u);
    // Only session 0 exists. An index past the end or below zero returns false.
    EXPECT_FALSE(buildSessionStatus(1, at(0, 0), entry));
    EXPECT_FALSE(buildSessionStatus(-1, at(0, 0), entry));
}

TEST_F(StatusDocument, LastErrorIsNullUntilOneIsRecordedAndLongLinesAreCut)
{
    addBroker("P");
    const int s = addSession("a");
    std::string entry;
    ASSERT_TRUE(buildSessionStatus(s, at(0, 0), entry));
    // Before the first error the value is null, not an object with an empty text and a time of
    // 1970.
    EXPECT_EQ(parsed(entry)["lastError"].type, minijson::Value::Type::Null);

    const std::string longLine(500, 'x');
    g_sessions[s].counters.lastError.record(longLine.c_str(), 1766305278123);
    ASSERT_TRUE(buildSessionStatus(s, at(0, 0), entry));
    const minijson::Value e = parsed(entry)["lastError"];
    // One byte of the capacity isn't available for text, so the 500 characters are cut to
    // kCapacity - 1.
    EXPECT_EQ(e["text"].text, std::string(LastErrorLine::kCapacity - 1, 'x'));
    EXPECT_EQ(e["time"].text, "2025-12-21T08:21:18.123Z");

    // Two-byte characters: the cut falls between two of them.
    std::string accents;
    for (int i = 0; i < 200; ++i)
        accents += "\xc3\xa9";
    g_sessions[s].counters.lastError.record(accents.c_str(), 0);
    ASSERT_TRUE(buildSessionStatus(s, at(0, 0), entry));
    // The 200 characters take 400 bytes, of which 190 are kept: 95 whole characters. Half a
    // character at the end would not be valid UTF-8.
    EXPECT_EQ(parsed(entry)["lastError"]["text"].text, accents.substr(0, 190));
}

TEST_F(StatusDocument, ReloadClearsEveryCounter)
{
    // The same configuration is loaded twice, so a difference after the second load can only come
    // from the clearing.
    const std::string xml = cfgtest::options("<BrokerList><Broker Name=\"P\" Host=\"h\"/></BrokerList>"
                                             "<SessionList><Session Name=\"a\" Broker=\"P\"/></SessionList><Tags/>");
    loadXml(xml);
    // The reference is used again after the second load, so the test relies on entry 0 staying at
    // the same address.
    MqttSessionInfo& s = g_sessions[0];
    for (std::atomic<uint64_t>* c : countersInKeyOrder(s))
        c->store(7);
    // Zero is a real broker index, the first one. The cleared state is therefore -1, and merely
    // zeroing the field would point at a broker never tried.
    s.counters.brokerIndex.store(0);
    // The connection is left open on purpose: if its start survived the reload, the total at 1000
    // would be 900 instead of 0.
    noteConnectionUp(s.counters, 100);
    s.counters.lastError.record("boom", 5);
    loadXml(xml);
    const SessionCounterValues v = takeCounterValues(s);
    for (const CounterField& f : kCounterFields)
        EXPECT_EQ(v.*f.member, 0u) << f.key;
    EXPECT_EQ(s.counters.brokerIndex.load(), -1);
    EXPECT_EQ(connectedMsTotal(s.counters, 1000), 0);
    std::string text;
    int64_t when = 0;
    // With no line recorded, read returns false.
    EXPECT_FALSE(s.counters.lastError.read(text, when));
}

// Writers on two threads record lines of one repeated letter each; a reader
// that copied a line while it was being rewritten would see two letters.
TEST(LastErrorLineRace, AReaderSeesOnlyWholeLines)
{
    LastErrorLine line;
    std::atomic<bool> stop { false };
    // Counts the writers still running, so the reader knows when waiting for a successful read has
    // become pointless.
    std::atomic<int> writing { 2 };
    auto writer = [&](char letter, size_t length) {
        // Built once, outside the loop, so the writers spend their time in record and overlap the
        // reader more often.
        const std::string text(length, letter);
        // The relaxed load is enough: the flag only ends the loop, and no other data is handed
        // over through it.
        for (int i = 0; i < 5000000 && !stop.load(std::memory_order_relaxed); ++i)
            line.record(text.c_str(), i);
        writing.fetch_sub(1);
    };
    // Recorded before the threads start, so there is a line to read from the beginning; that is
    // why "start" counts as whole below.
    line.record("start", 0);
    // The two lengths differ, so a line with the letter of one writer and the length of the other
    // is caught too. Both fit the capacity, so no cut blurs the comparison.
    std::thread w1(writer, 'a', 150);
    std::thread w2(writer, 'b', 90);
    int seen = 0;
    // At least 200000 reads, and on until one succeeded or the writers are
    // done: under a slow build two busy writers can keep every copy of a
    // short run overlapping one of their writes.
    for (int i = 0; i < 200000 || (seen == 0 && writing.load() > 0); ++i) {
        std::string text;
        int64_t when = 0;
        // A read that overlaps a write may return false; it is neither a failure nor counted as
        // seen.
        if (!line.read(text, when))
            continue;
        ++seen;
        const bool whole = text == "start" || text == std::string(150, 'a') || text == std::string(90, 'b');
        if (!whole) {
            // FAIL leaves the function at once, and destroying a thread that hasn't been joined
            // ends the whole process. Both writers are therefore stopped and joined first.
            stop.store(true);
            w1.join();
            w2.join();
            FAIL() << "torn line: " << text;
        }
    }
    stop.store(true);
    w1.join();
    w2.join();
    // Without this the test would pass even if not one read had succeeded.
    EXPECT_GT(seen, 0);
}

TEST(StatusTime, IsoUtcWithMilliseconds)
{
    EXPECT_EQ(isoUtcTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoUtcTime(1766305278123), "2025-12-21T08:21:18.123Z");
    // A leap day in a century year, with 7 ms to show that the milliseconds are padded to three
    // digits.
    EXPECT_EQ(isoUtcTime(951782400007), "2000-02-29T00:00:00.007Z");
}

TEST_F(StatusDocument, SummaryLineNamesOnlyTheCountersThatChanged)
{
    const int s = addSession("plant");
    SessionCounterValues before;
    before.published = 10;
    before.losses = 1;
    SessionCounterValues now = before;
    now.published = 25;
    now.publishRefusals = 3;
    // The bracketed number is the new total and the signed one the difference: 25 - 10 gives +15.
    // Losses stand at 1 in both snapshots and are left out, and 61999 ms are cut to whole seconds,
    // not rounded.
    EXPECT_EQ(StatusMonitor::summaryLine(g_sessions[s], before, now, 61999),
        "[Session plant] summary: not connected, 61 s connected; published +15 (25), publishRefusals +3 (3)");
    g_sessions[s].connected.store(true);
    // The word "connected" comes from the session's flag, not from the connected time, which is 0
    // here.
    EXPECT_EQ(StatusMonitor::summaryLine(g_sessions[s], now, now, 0),
        "[Session plant] summary: connected, 0 s connected; no change");
}

// A buffering session's line also names its buffer's counters that changed,
// after the session's own; the backlog falls as well as rises.
TEST_F(StatusDocument, SummaryLineOfABufferingSessionNamesItsBuffersChanges)
{
    const int s = addSession("plant");
    SessionCounterValues counters;
    counters.publishRefusals = 4;
    StoreAndForwardValues outage;
    outage.buffering = true;
    outage.bufferedNow = 120;
    outage.bufferedTotal = 120;
    outage.dropped = 2;
    // Continues from the outage: the backlog falls from 120 to 20 as 100 values are replayed,
    // while the total and the drops stay the same.
    StoreAndForwardValues replayed = outage;
    replayed.bufferedNow = 20;
    replayed.replayed = 100;
    // Keeps the nonzero numbers and clears only the flag, so the last case proves that the flag,
    // not the values, silences the buffer's part.
    StoreAndForwardValues notBuffering = replayed;
    notBuffering.buffering = false;

    // The later session counters are the same in each case, with 4 refusals; only the first starts
    // from zeros and so reports them. In that case the earlier buffer values aren't buffering yet,
    // and the changes are still named: the later snapshot's flag decides.
    const struct {
        const char* what;
        SessionCounterValues before;
        StoreAndForwardValues sfBefore, sfNow;
        const char* tail;
    } cases[] = {
        { "outage", {}, {}, outage,
            "publishRefusals +4 (4), sfBufferedNow +120 (120), sfBufferedTotal +120 (120), sfDropped +2 (2)" },
        { "replay", counters, outage, replayed, "sfBufferedNow -100 (20), sfReplayed +100 (100)" },
        { "no change", counters, replayed, replayed, "no change" },
        { "no buffer", counters, {}, notBuffering, "no change" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusMonitor::summaryLine(g_sessions[s], c.before, counters, 1000, c.sfBefore, c.sfNow),
            std::string("[Session plant] summary: not connected, 1 s connected; ") + c.tail)
            << c.what;
}
