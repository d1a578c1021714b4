// What a hostile or careless configuration or publisher can do to the
// driver, each with the smallest input that shows it: values the wire cannot
// carry, tables past their caps, derived intervals that overflow, a
// configuration path that is no regular file, and a flood of not-found
// warnings. The payload index's own bounds are in HardeningIndexTest.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ConfigFixture.h"
#include "config/MqttGlobals.h"
#include "payload/InboundDecode.h"
#include "payload/LineThrottle.h"
#include "session/ConnectOptions.h"
#include "tags/TagQueues.h"

namespace
{

using cfgtest::hasLine;
using cfgtest::options;
using testsupport::countOf;

std::string attr(const std::string& name, const std::string& value) { return " " + name + "=\"" + value + "\""; }

std::string brokerList(const std::string& brokerAttrs)
{
    return "<BrokerList><Broker Name=\"B\" Port=\"1883\"" + brokerAttrs + "/></BrokerList>";
}

std::string sessionList(const std::string& sessionAttrs)
{
    return "<SessionList><Session Name=\"s\" Broker=\"B\"" + sessionAttrs + "/></SessionList>";
}

const std::string kTags = "<Tags><Tag Name=\"t\" Session=\"s\" JSONPath=\"v\"/></Tags>";

class Hardening : public cfgtest::ConfigFixture
{
protected:
    void TearDown() override
    {
        replaceTagQueues(0);
        ConfigFixture::TearDown();
    }
};

// ---------------------------------------------------------------------------
// Values MQTT or the server URI cannot carry are refused at load, with an
// error naming the element and the attribute; the record stays (names still
// resolve) but nothing connects with it. One byte less loads as before.

struct RefusalCase {
    const char* what;
    std::string brokerAttrs;
    std::string sessionAttrs;
    std::string error; // empty: loads and runs
    bool brokerRefused;
};

TEST_F(Hardening, ValuesTheWireCannotCarryAreRefusedAtLoad)
{
    const std::string big(65536, 'x');
    const std::string fits(65535, 'x');
    const std::vector<RefusalCase> cases = {
        { "topic of 65536 bytes", attr("Host", "h"), attr("Topic", big),
            "Session 's' refused: Topic is 65536 bytes, over 65535, the most an MQTT text can carry", false },
        { "topic of 65535 bytes", attr("Host", "h"), attr("Topic", fits), "", false },
        { "client id of 65536 bytes", attr("Host", "h"), attr("Topic", "t") + attr("ClientId", big),
            "Session 's' refused: ClientId is 65536 bytes, over 65535, the most an MQTT text can carry", false },
        { "password of 65536 bytes", attr("Host", "h"), attr("Topic", "t") + attr("Password", big),
            "Session 's' refused: Password is 65536 bytes, over 65535, the most an MQTT text can carry", false },
        { "will topic of 65536 bytes", attr("Host", "h"), attr("LastWillTopic", big),
            "Session 's' refused: LastWillTopic is 65536 bytes, over 65535, the most an MQTT text can carry", false },
        { "will payload of 65536 bytes", attr("Host", "h"), attr("LastWillTopic", "w") + attr("LastWillPayload", big),
            "Session 's' refused: LastWillPayload is 65536 bytes, over 65535, the most an MQTT text can carry", false },
        { "KeepAlive 65536", attr("Host", "h") + attr("KeepAlive", "65536"), "",
            "Broker 'B' refused: KeepAlive 65536 is over 65535, the most seconds MQTT can carry", true },
        { "KeepAlive 65537 (sent as 1 s)", attr("Host", "h") + attr("KeepAlive", "65537"), "",
            "Broker 'B' refused: KeepAlive 65537 is over 65535, the most seconds MQTT can carry", true },
        { "KeepAlive 65535", attr("Host", "h") + attr("KeepAlive", "65535"), "", "", false },
        { "host of 254 bytes", attr("Host", std::string(254, 'h')), "",
            "Broker 'B' refused: Host is 254 bytes, over 253, the longest host name", true },
        { "host of 253 bytes", attr("Host", std::string(253, 'h')), "", "", false },
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        cfgtest::resetDriverGlobals();
        const std::string log = loadXml(options(brokerList(c.brokerAttrs) + sessionList(c.sessionAttrs) + kTags));
        ASSERT_EQ(sessionCount(), 1);
        ASSERT_EQ(brokerCount(), 1);
        EXPECT_EQ(tagCount(), 1);
        EXPECT_EQ(g_mqttTagArr[0].sessionIndex, 0);
        if (c.error.empty()) {
            EXPECT_EQ(countOf(log, "refused"), 0u) << log.substr(0, 2000);
            EXPECT_EQ(g_brokers[0].enable, 1);
            EXPECT_EQ(g_sessions[0].enable, 1);
            continue;
        }
        EXPECT_TRUE(hasLine(log, c.error)) << log.substr(0, 2000);
        EXPECT_EQ(c.brokerRefused ? g_brokers[0].enable : g_sessions[0].enable, 0);
        EXPECT_EQ(c.brokerRefused ? g_sessions[0].enable : g_brokers[0].enable, 1);
    }
}

// ---------------------------------------------------------------------------
// Past a table's cap the log says how many elements were dropped, once.

std::string repeatedElements(const std::string& kind, int n, const std::string& extra = "")
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<" + kind + " Name=\"" + kind + std::to_string(i) + "\"" + extra + "/>";
    return s;
}

TEST_F(Hardening, PastACapOneWarningCountsWhatWasDropped)
{
    struct CapCase {
        const char* kind;
        int elements;
        int capacity;
    };
    const std::vector<CapCase> cases = {
        { "Broker", 51, kMaxBrokers },
        { "Broker", 53, kMaxBrokers },
        { "Broker", 50, kMaxBrokers },
        { "Session", 201, kMaxSessions },
        { "Session", 200, kMaxSessions },
        { "Tag", 5001, kMaxTags },
        { "Tag", 5000, kMaxTags },
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " x " + std::to_string(c.elements));
        cfgtest::resetDriverGlobals();
        const std::string kind = c.kind;
        const std::string brokers = kind == "Broker" ? repeatedElements("Broker", c.elements) : "";
        const std::string sessions = kind == "Session" ? repeatedElements("Session", c.elements) : "";
        const std::string tags = kind == "Tag" ? repeatedElements("Tag", c.elements) : "";
        const std::string log = loadXml(options("<BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions
            + "</SessionList><Tags>" + tags + "</Tags>"));
        const int dropped = c.elements - c.capacity;
        const std::string line = std::to_string(dropped) + " " + kind + " elements past the first "
            + std::to_string(c.capacity) + " are dropped";
        EXPECT_EQ(countOf(log, "elements past the first"), dropped > 0 ? 1u : 0u);
        if (dropped > 0) {
            EXPECT_TRUE(hasLine(log, line)) << line;
        }
    }
}

// ---------------------------------------------------------------------------
// The connect options derived from a broker's intervals stay inside what
// the library computes with: its retry wait is doubled up to the maximum and
// counted in milliseconds in an int. Unclamped, 268435456 makes
// 8 * minRetryInterval overflow (undefined behaviour; the sanitized build
// aborts at the first connect) and a keep-alive fallback over 65535 goes out
// cut to 16 bits.

TEST_F(Hardening, DerivedIntervalsStayInsideWhatTheLibraryCounts)
{
    struct IntervalCase {
        int reconnect;
        int keepAlive;
        int sessionExpiry;
        int wantMinRetry;
        int wantKeepAlive;
    };
    const std::vector<IntervalCase> cases = {
        { 268435456, 60, 60, 65535, 60 },
        { INT_MAX, 60, 60, 65535, 60 },
        { INT_MIN, 60, 60, 1, 60 },
        { 0, 60, 60, 1, 60 },
        { 5, 60, 60, 5, 60 },
        { 65535, 65535, 60, 65535, 65535 },
        { 5, 0, 100000, 5, 65535 },
        { 5, 0, -1, 5, 0 },
        { 5, -7, 30, 5, 30 },
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE("ReconnectInterval " + std::to_string(c.reconnect) + " KeepAlive " + std::to_string(c.keepAlive)
            + " SessionExpiryInterval " + std::to_string(c.sessionExpiry));
        MqttSessionInfo session;
        session.sessionExpiryInterval = c.sessionExpiry;
        MqttBrokerInfo broker;
        broker.reconnectInterval = c.reconnect;
        broker.keepAlive = c.keepAlive;
        ConnectOptionSet set;
        buildConnectOptions(set, session, broker, ResolvedTls {});
        EXPECT_EQ(set.conn.minRetryInterval, c.wantMinRetry);
        EXPECT_GE(set.conn.maxRetryInterval, set.conn.minRetryInterval);
        EXPECT_LE(static_cast<long long>(set.conn.maxRetryInterval) * 1000, INT_MAX);
        EXPECT_EQ(set.conn.keepAliveInterval, c.wantKeepAlive);
    }
}

// ---------------------------------------------------------------------------
// A configuration path that is a FIFO would block the loader in fopen for ever
// (and stop() joins the thread that loads). It is refused without being
// opened for a read that waits; so is a directory.

TEST_F(Hardening, AConfigurationThatIsNoRegularFileIsRefusedAtOnce)
{
    testsupport::TempFile holder("", ".dir");
    const std::string dir = holder.path() + "-d";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/config.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : { fifo, dir }) {
        SCOPED_TRACE(path);
        cfgtest::resetDriverGlobals();
        std::packaged_task<std::string()> load(
            [path] { return testsupport::captureStderr([&] { loadDriverXML(path); }); });
        std::future<std::string> done = load.get_future();
        std::thread loader(std::move(load));
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // The loader is stuck in the kernel; nothing can end it but the
            // process.
            ADD_FAILURE() << "loadDriverXML(" << path << ") still blocked after 5 s";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        loader.join();
        const std::string log = done.get();
        EXPECT_TRUE(hasLine(log, "Config file '" + path + "' is not a regular file")) << log;
        EXPECT_TRUE(hasLine(log, "Failed to load XML file")) << log;
        EXPECT_EQ(tagCount(), 0);
    }
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------
// A publisher that leaves a tag's key out of every message could make the
// driver write one warning per message per tag (2 million lines in 20 s).
// The not-found line is written at most once per tag per interval.

TEST_F(Hardening, NotFoundWarningsAreThrottledPerTag)
{
    loadXml(options("<Drv LogLevel=\"1\"/><BrokerList/><SessionList><Session Name=\"S\" Direction=\"SUB\"/>"
                    "</SessionList><Tags><Tag Name=\"a\" Session=\"S\" JSONPath=\"a\"/>"
                    "<Tag Name=\"b\" Session=\"S\" JSONPath=\"b\"/><Tag Name=\"v\" Session=\"S\" JSONPath=\"v\"/>"
                    "</Tags>"));
    replaceTagQueues(tagCount());
    const std::string payload = R"({"v":1})";
    const std::string log = testsupport::captureStderr([&] {
        for (int i = 0; i < 1000; ++i)
            applyPayloadToSession(0, payload.data(), static_cast<int>(payload.size()));
    });
    EXPECT_EQ(countOf(log, "Locator 'a' not found in payload for tag 'a'"), 1u);
    EXPECT_EQ(countOf(log, "Locator 'b' not found in payload for tag 'b'"), 1u);
    // The marks and the values are not throttled.
    EXPECT_EQ(loadTagData(g_mqttTagArr[0]).quality & 0x80, 0x80);
    EXPECT_EQ(g_tagBuffers[2].size(), 1000u);
}

TEST_F(Hardening, ThrottleAdmitsOneLinePerKeyPerIntervalAndCountsTheRest)
{
    LineThrottle throttle(2, 10000);
    struct Step {
        size_t key;
        int64_t nowMs;
        bool admitted;
        uint64_t suppressed;
    };
    const std::vector<Step> steps = {
        { 0, 1000, true, 0 }, { 0, 1001, false, 0 }, { 0, 10999, false, 0 }, { 1, 5000, true, 0 },
        { 0, 11000, true, 2 }, { 1, 14999, false, 0 }, { 1, 15000, true, 1 }, { 0, 11001, false, 0 },
        { 0, 500, true, 1 }, // a clock set back starts again
        { 7, 1, true, 0 }, // no slot: always written
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("key " + std::to_string(s.key) + " at " + std::to_string(s.nowMs));
        uint64_t suppressed = 99;
        EXPECT_EQ(throttle.admit(s.key, s.nowMs, suppressed), s.admitted);
        if (s.admitted) {
            EXPECT_EQ(suppressed, s.suppressed);
        }
    }
    throttle.clear();
    uint64_t suppressed = 99;
    EXPECT_TRUE(throttle.admit(0, 501, suppressed));
    EXPECT_EQ(suppressed, 0u);
}

// A burst of three: the first three lines of an interval go through, the
// rest are counted and reported with the first line of the next interval.
TEST_F(Hardening, ThrottleWithABurstAdmitsThatManyPerInterval)
{
    LineThrottle throttle(1, 10000, 3);
    const struct {
        int64_t nowMs;
        bool admitted;
        uint64_t suppressed;
    } steps[] = {
        { 1000, true, 0 },
        { 1001, true, 0 },
        { 1002, true, 0 },
        { 1003, false, 0 },
        { 10999, false, 0 },
        { 11000, true, 2 },
        { 11001, true, 0 },
        { 11002, true, 0 },
        { 11003, false, 0 },
        { 21000, true, 1 },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.nowMs));
        uint64_t suppressed = 99;
        EXPECT_EQ(throttle.admit(0, s.nowMs, suppressed), s.admitted);
        if (s.admitted) {
            EXPECT_EQ(suppressed, s.suppressed);
        }
    }
}

// ---------------------------------------------------------------------------
// A session may bound the payloads it decodes (MaxPayloadSize, opt-in): a
// larger one is not decoded, its tags gain 0x80 and nothing is queued; the
// warning is throttled like the not-found one.

TEST_F(Hardening, PayloadsOverTheSessionsBoundAreNotDecoded)
{
    loadXml(options("<Drv LogLevel=\"1\"/><BrokerList/><SessionList>"
                    "<Session Name=\"S\" Direction=\"SUB\" MaxPayloadSize=\"8\"/>"
                    "<Session Name=\"U\" Direction=\"SUB\"/></SessionList><Tags>"
                    "<Tag Name=\"v\" Session=\"S\" JSONPath=\"v\"/><Tag Name=\"u\" Session=\"U\" JSONPath=\"v\"/>"
                    "</Tags></Options>"));
    replaceTagQueues(tagCount());
    ASSERT_EQ(g_sessions[0].maxPayloadSize, 8);
    ASSERT_EQ(g_sessions[1].maxPayloadSize, 0);
    struct BoundCase {
        int session;
        std::string payload;
        bool decoded;
    };
    const std::vector<BoundCase> cases = {
        { 0, R"({"v":12})", true }, // 8 bytes: at the bound
        { 0, R"({"v":123})", false }, // 9 bytes
        { 0, R"({"v":1234})", false }, // again: no second warning within the interval
        { 1, R"({"v":123456789})", true }, // no bound
    };
    std::string log;
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.payload);
        const int k = c.session;
        const size_t queuedBefore = g_tagBuffers[k].size();
        log += testsupport::captureStderr(
            [&] { applyPayloadToSession(c.session, c.payload.data(), static_cast<int>(c.payload.size())); });
        EXPECT_EQ(g_tagBuffers[k].size(), queuedBefore + (c.decoded ? 1 : 0));
        EXPECT_EQ(loadTagData(g_mqttTagArr[k]).quality & 0x80, c.decoded ? 0 : 0x80);
    }
    EXPECT_EQ(countOf(log, "[Session S] payload of 9 bytes is over MaxPayloadSize 8: not decoded"), 1u) << log;
    EXPECT_EQ(countOf(log, "over MaxPayloadSize"), 1u) << log;
}

} // namespace
