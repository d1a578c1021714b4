// Start, stop, restart, status and hot reload of the driver object, the
// initialisation thread's choice of sessions, and destruction while started.
// Most cases need no broker: their sessions are disabled or point at a
// loopback port nobody listens on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"
#include "tags/TagQueues.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// Takes the driver object through its control calls and checks what each leaves behind: status,
// log lines, table counts, tag values and queues. Most cases write an XML configuration, start on
// it and stop before judging the log, because stop returns only after loading and the session
// threads have ended. The tables survive a stop and are emptied by the next start, a hot reload or
// a globals reset. The log grows over a whole test, so a case that looks at one step notes the
// log's size first and cuts there with logSince. LifecycleBroker adds a live broker for the cases
// that need arriving values.
const std::string kStartLine = " MQTT Client driver started\r\n";
const std::string kStopped = "[MQTT Driver] MQTT Driver stopped";
const std::string kHotReload = "[MQTT Driver] MQTT Driver hot reload";
const std::string kGlobalsReset = "[MQTT Driver] MQTT Driver globals reset";

// Works on a copy of the log taken once, so several counts in a test refer to the same moment.
size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

std::string optionsXml(const std::string& brokers, const std::string& sessions, const std::string& tags)
{
    return "<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>" + tags
        + "</Tags></Options>";
}

// `n` tags of session "s" whose initial values are base, base+1, ...
std::string tagsXml(int n, int base)
{
    // For example, tagsXml(3, 5) gives t0, t1 and t2 with the initial values 5, 6 and 7, so a
    // value read back tells which tag and which configuration it came from.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "<Tag Name=\"t" + std::to_string(i) + "\" Session=\"s\" JSONPath=\"v" + std::to_string(i) + "\" Init=\""
            + std::to_string(base + i) + "\"/>";
    return out;
}

// A configuration whose only session is disabled: it loads, but no session
// thread ever runs.
std::string idleXml(int tags, int base)
{
    // The broker's port 1 is never dialled, because Enable="0" keeps the session from getting a
    // thread.
    return optionsXml(brokerXml("B", 1), R"(<Session Name="s" Direction="SUB" Broker="B" Topic="t" Enable="0"/>)",
        tagsXml(tags, base));
}

bool queuesSized(int n)
{
    // The loader replaces the queues while tests poll this, so the count is read under the shared
    // lock.
    std::shared_lock<std::shared_mutex> lock(g_tagQueuesLock);
    return tagQueueCount() == n;
}

class Lifecycle : public DriverFixture
{
protected:
    // Starts the driver on `xml` with standard output captured; returns what
    // start wrote there.
    std::string startCapturingStdout(const std::string& xml, int expectTags)
    {
        // The start line goes to standard output and not to the log. gtest allows one capture at a
        // time, so it has to be fetched before the next one begins.
        testing::internal::CaptureStdout();
        startDriver(xml, expectTags);
        return testing::internal::GetCapturedStdout();
    }

    // Serves the cases that call start themselves, without the wait for loaded tags that
    // startDriver brings.
    std::string writeConfig(const std::string& name, const std::string& xml)
    {
        const std::string path = configDir_.file(name);
        writeTextFile(path, xml);
        return path;
    }

    // The log written since `offset` (a size of log_->text() taken earlier).
    std::string logSince(size_t offset) const { return log_->text().substr(offset); }
};

TEST_F(Lifecycle, EveryStartWritesTheStartLineButOnlyTheFirstLoads)
{
    EXPECT_EQ(driver_.status(), "Stopped");
    EXPECT_EQ(startCapturingStdout(idleXml(2, 10), 2), kStartLine);
    EXPECT_EQ(driver_.status(), "Running");
    EXPECT_TRUE(log_->waitFor("MQTT_Init()", 2s));

    // Overwrites the initial value 10 with 42 as a marker: a second load would bring the 10 back.
    ExternTagData in { 42, 0, 0 };
    ASSERT_EQ(driver_.writeTag(0, &in), 0);
    testing::internal::CaptureStdout();
    const int second = driver_.start(configPath_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kStartLine);
    // A start on a running driver still reports 1, so the return value does not tell whether
    // anything was loaded.
    EXPECT_EQ(second, 1);
    EXPECT_EQ(driver_.status(), "Running");

    // A start on a started driver neither empties the tables nor reloads.
    ExternTagData out {};
    ASSERT_EQ(driver_.readTag(0, &out), 0);
    EXPECT_EQ(out.value, 42.0);
    EXPECT_EQ(tagCount(), 2);
    EXPECT_EQ(sessionCount(), 1);
    driver_.stop();
    EXPECT_EQ(log_->count("MQTT_Init()"), 1u);
    EXPECT_EQ(log_->count(kStopped), 1u);
    EXPECT_EQ(driver_.status(), "Stopped");
}

TEST_F(Lifecycle, StopAndRestartOnAStoppedDriverLogNothing)
{
    // This driver has never been started; the second half repeats the calls on one that has run
    // and been stopped.
    driver_.stop();
    // Returns 1 even though there was nothing to stop.
    EXPECT_EQ(driver_.restart(), 1);
    EXPECT_EQ(log_->text().find("[MQTT Driver]"), std::string::npos);
    EXPECT_EQ(driver_.status(), "Stopped");

    startDriver(idleXml(1, 0), 1);
    driver_.stop();
    // Fixes the count at one, so that a line from the extra stop or restart below would show.
    ASSERT_EQ(log_->count(kStopped), 1u);
    driver_.stop();
    EXPECT_EQ(driver_.restart(), 1);
    EXPECT_EQ(log_->count(kStopped), 1u);
    EXPECT_EQ(driver_.status(), "Stopped");
}

TEST_F(Lifecycle, RestartStopsAndDoesNotStartAgain)
{
    // Nobody listens on this port, so the session thread runs but cannot connect.
    const int port = freeLoopbackPort();
    startDriver(
        optionsXml(brokerXml("B", port), R"(<Session Name="s" Direction="SUB" Broker="B" Topic="t"/>)", tagsXml(1, 0)),
        1);
    // Makes sure a session thread exists, so that restart has one to end.
    ASSERT_TRUE(log_->waitFor("[SessionThread] start 's'", 5s));
    // Despite its name, restart only stops: it returns 1, the running flag is cleared and the
    // configuration is not loaded a second time.
    EXPECT_EQ(driver_.restart(), 1);
    EXPECT_EQ(driver_.status(), "Stopped");
    EXPECT_FALSE(MQTTdrvrunning.load());
    EXPECT_EQ(log_->count(kStopped), 1u);
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);
    EXPECT_EQ(log_->count("MQTT_Init()"), 1u);
}

TEST_F(Lifecycle, StopThenHotReloadThroughTheInterfaceEmptiesTheTables)
{
    startDriver(idleXml(3, 0), 3);
    // Calls go through the interface, as a host would make them, and so reach the driver by
    // virtual dispatch.
    IDDriver& host = driver_;
    const size_t before = log_->text().size();
    host.stop();
    EXPECT_EQ(host.onHotReload(), 1);

    const std::string log = logSince(before);
    const size_t stopped = log.find(kStopped);
    const size_t reload = log.find(kHotReload);
    const size_t reset = log.find(kGlobalsReset);
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(reload, std::string::npos);
    ASSERT_NE(reset, std::string::npos);
    // The three lines must appear as stop, hot reload, globals reset; the positions are those of
    // each line's first occurrence.
    EXPECT_LT(stopped, reload);
    EXPECT_LT(reload, reset);
    EXPECT_EQ(brokerCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 0);
    EXPECT_EQ(host.status(), "Stopped");
    ExternTagData out {};
    // With the counts at zero even index 0 is out of range, so the read is refused.
    EXPECT_EQ(host.readTag(0, &out), -1);

    // The next start loads the configuration afresh.
    startDriver(idleXml(3, 0), 3);
    // Tag 2 has the initial value 0 + 2.
    ASSERT_EQ(host.readTag(2, &out), 0);
    EXPECT_EQ(out.value, 2.0);
}

TEST_F(Lifecycle, ResetGlobalsEmptiesTheCountsOfARunningDriver)
{
    startDriver(idleXml(2, 0), 2);
    // A static call that reaches the shared tables without the driver object. It must not stop the
    // driver or log a hot reload; only the counts drop to zero.
    MQTT_Driver::resetGlobals();
    EXPECT_EQ(log_->count(kGlobalsReset), 1u);
    EXPECT_EQ(log_->count(kHotReload), 0u);
    EXPECT_EQ(log_->count(kStopped), 0u);
    EXPECT_EQ(driver_.status(), "Running");
    EXPECT_TRUE(MQTTdrvrunning.load());
    EXPECT_EQ(brokerCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 0);
    // Starts with three entries to show that a refused read also clears the caller's buffer.
    std::vector<ExternTagData> buf(3);
    EXPECT_EQ(driver_.readTagBuffer(0, buf), -1);
    EXPECT_TRUE(buf.empty());
}

TEST_F(Lifecycle, PlainStopKeepsTablesAndLastValues)
{
    startDriver(idleXml(3, 5), 3);
    // Replaces tag 1's initial 6, so the values after the stop must be 5, 42 and 7.
    ExternTagData in { 42, 0, 0 };
    ASSERT_EQ(driver_.writeTag(1, &in), 0);
    driver_.stop();

    EXPECT_EQ(brokerCount(), 1);
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(tagCount(), 3);
    const double expected[] = { 5, 42, 7 };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ExternTagData out {};
        ASSERT_EQ(driver_.readTag(i, &out), 0);
        EXPECT_EQ(out.value, expected[i]);
        std::vector<ExternTagData> buf;
        // Nothing is queued, so the read answers one entry with the current value.
        ASSERT_EQ(driver_.readTagBuffer(i, buf), 1);
        EXPECT_EQ(buf[0].value, expected[i]);
    }
    ExternTagData out {};
    // Index 3 is one past the last of the three tags.
    EXPECT_EQ(driver_.readTag(3, &out), -1);
}

// Only start can have emptied the counts here: the loader gives up on a file
// it cannot read before it touches any table.
TEST_F(Lifecycle, StartOnAMissingFileEmptiesTheTablesAndStaysRunning)
{
    // Loads two tags first, so that there is something for the failing start to empty.
    startDriver(idleXml(2, 0), 2);
    driver_.stop();
    ASSERT_EQ(tagCount(), 2);

    // The return value is 1 and the status becomes Running even though the file does not exist;
    // the failure shows only in the log.
    EXPECT_EQ(driver_.start(configDir_.file("absent/driver.xml")), 1);
    ASSERT_TRUE(log_->waitFor("Failed to load XML file", 5s));
    EXPECT_EQ(driver_.status(), "Running");
    EXPECT_EQ(brokerCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 0);
    ExternTagData d { 1, 0, 0 };
    EXPECT_EQ(driver_.readTag(0, &d), -1);
    // Reads and writes, single and buffered, are refused alike while no tag is loaded.
    EXPECT_EQ(driver_.writeTag(0, &d), -1);
    std::vector<ExternTagData> buf(2);
    EXPECT_EQ(driver_.readTagBuffer(0, buf), -1);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(driver_.writeTagBuffer(0, { d }), -1);

    driver_.stop();
    EXPECT_EQ(driver_.status(), "Stopped");
    // One stop line for each of the two starts, the failed load included.
    EXPECT_EQ(log_->count(kStopped), 2u);
    // The queues shrink to zero as well, not just the tag count.
    EXPECT_TRUE(queuesSized(0));
    EXPECT_EQ(log_->count("[SessionThread] start"), 0u);
}

TEST_F(Lifecycle, UnrunnableSessionsAreSkippedWithoutAThread)
{
    const std::string brokers = brokerXml("On", 1) + brokerXml("Off", 1, "Enable=\"0\"");
    // Three different reasons not to run: the session itself is disabled, its broker is not in the
    // list, or its broker is disabled.
    const std::string sessions = R"(<Session Name="first" Broker="On" Topic="t" Enable="0"/>)"
                                 R"(<Session Name="second" Broker="Nowhere" Topic="t"/>)"
                                 R"(<Session Name="third" Broker="Off" Topic="t"/>)";
    driver_.start(writeConfig("three.xml", optionsXml(brokers, sessions, "")));
    driver_.stop(); // returns once the initialisation thread has gone through every session

    const std::string log = log_->text();
    EXPECT_EQ(occurrences(log, "MQTT_Init()"), 1u);
    EXPECT_EQ(occurrences(log, "Session 'first' disabled \u2014 skipping"), 1u);
    EXPECT_EQ(occurrences(log, "Session 'third' broker disabled \u2014 skipping"), 1u);
    // The session with the unknown broker is passed over with neither of the two skip lines.
    EXPECT_EQ(occurrences(log, "Session 'second' disabled"), 0u);
    EXPECT_EQ(occurrences(log, "Session 'second' broker disabled"), 0u);
    EXPECT_EQ(occurrences(log, "[SessionThread] start"), 0u);
    // Skipped sessions still keep their place in the session table.
    EXPECT_EQ(sessionCount(), 3);
}

TEST_F(Lifecycle, WhichSessionsGetAThread)
{
    const int port = freeLoopbackPort();
    struct Case {
        const char* name;
        std::string brokers;
        std::string sessionAttrs;
        bool thread;
        const char* skipLine; // expected skip line, or nullptr for none
    };
    // Makes broker S the failover partner of P.
    const std::string secondaryOn = "Role=\"SECONDARY\" FailoverOf=\"P\"";
    // A disabled session is reported as such even when its broker is disabled too, so just one
    // skip line appears. The primary decides: an enabled secondary does not rescue a session whose
    // primary is disabled, and a disabled secondary does not hold one back.
    const std::vector<Case> cases = {
        { "runnable", brokerXml("P", port), "Broker=\"P\"", true, nullptr },
        { "session disabled", brokerXml("P", port), "Broker=\"P\" Enable=\"0\"", false,
            "Session 's' disabled \u2014 skipping" },
        { "session and broker disabled", brokerXml("P", port, "Enable=\"0\""), "Broker=\"P\" Enable=\"0\"", false,
            "Session 's' disabled \u2014 skipping" },
        { "primary disabled", brokerXml("P", port, "Enable=\"0\""), "Broker=\"P\"", false,
            "Session 's' broker disabled \u2014 skipping" },
        { "primary disabled, secondary enabled",
            brokerXml("P", port, "Enable=\"0\"") + brokerXml("S", port, secondaryOn), "Broker=\"P\"", false,
            "Session 's' broker disabled \u2014 skipping" },
        { "secondary disabled", brokerXml("P", port) + brokerXml("S", port, secondaryOn + " Enable=\"0\""),
            "Broker=\"P\"", true, nullptr },
        { "unknown broker", brokerXml("P", port), "Broker=\"Q\"", false, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = "<Session Name=\"s\" Direction=\"SUB\" Topic=\"t\" " + c.sessionAttrs + "/>";
        // All cases share one log, so each judges only what was written after this point.
        const size_t before = log_->text().size();
        driver_.start(writeConfig("case.xml", optionsXml(c.brokers, session, tagsXml(1, 0))));
        // Returning from stop means that loading and the session thread are over, so the log is
        // complete and the file can be rewritten for the next case.
        driver_.stop();
        const std::string log = logSince(before);
        EXPECT_EQ(occurrences(log, "[SessionThread] start 's'"), c.thread ? 1u : 0u);
        EXPECT_EQ(occurrences(log, "[SessionThread] stopped 's'"), c.thread ? 1u : 0u);
        // Searches for the common tail of the skip lines, so an unexpected one of either kind
        // would be counted too.
        EXPECT_EQ(occurrences(log, "disabled \u2014 skipping"), c.skipLine ? 1u : 0u);
        if (c.skipLine) {
            EXPECT_EQ(occurrences(log, c.skipLine), 1u);
        }
    }
}

TEST_F(Lifecycle, StopRightAfterStartWaitsForLoadingAndSessions)
{
    const int port = freeLoopbackPort();
    const std::string sessions = R"(<Session Name="a" Direction="SUB" Broker="B" Topic="t"/>)"
                                 R"(<Session Name="b" Direction="PUB" Broker="B" Topic="u"/>)";
    // Calls start directly, with no wait before the stop, so the stop may come while the file is
    // still being loaded.
    driver_.start(writeConfig("closed.xml", optionsXml(brokerXml("B", port), sessions, tagsXml(4, 0))));
    driver_.stop();

    const std::string log = log_->text();
    // The load is not cut short: all four tags are in the table and have their queues.
    EXPECT_EQ(occurrences(log, "Total Tags     Loaded = 4"), 1u);
    EXPECT_EQ(tagCount(), 4);
    EXPECT_TRUE(queuesSized(4));
    for (const std::string name : { "a", "b" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(occurrences(log, "[SessionThread] start '" + name + "'"), 1u);
        EXPECT_EQ(occurrences(log, "[SessionThread] stopped '" + name + "'"), 1u);
        // Whether an attempt began depends on timing; one that began ended
        // in its connect wait.
        if (occurrences(log, "[Session " + name + "] connecting to") > 0) {
            EXPECT_EQ(occurrences(log,
                          "[Session " + name + "] connect timeout on tcp://127.0.0.1:" + std::to_string(port)
                              + " \u2014 failover"),
                1u);
        }
    }
    ASSERT_NE(log.find(kStopped), std::string::npos);
    // Compares with the last session line, so every session thread has finished before the driver
    // reports itself stopped.
    EXPECT_GT(log.find(kStopped), log.rfind("[SessionThread] stopped"));
}

TEST_F(Lifecycle, DestroyingAStartedDriverEndsEveryThreadFirst)
{
    const int port = freeLoopbackPort();
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    const std::string sessions = R"(<Session Name="a" Direction="SUB" Broker="B" Topic="t"/>)"
                                 R"(<Session Name="b" Direction="SUB" Broker="B" Topic="u"/>)";
    // Uses a driver of its own instead of the fixture's, so the test decides when it is destroyed.
    // Deleting it through the interface pointer relies on a virtual destructor.
    IDDriver* d = new MQTT_Driver();
    d->start(writeConfig("closed.xml", optionsXml(brokerXml("B", port), sessions, tagsXml(1, 0))));
    // The result is kept and asserted only after the delete; a fatal assertion here would return
    // with the driver and its threads still alive.
    const bool attempting = log_->waitFor("[Session a] connecting to " + uri, 5s)
        && log_->waitFor("[Session b] connecting to " + uri, 5s);
    delete d;
    ASSERT_TRUE(attempting);

    const std::string log = log_->text();
    EXPECT_FALSE(MQTTdrvrunning.load());
    // The destructor performs the stop itself, since nothing else in this test calls it.
    EXPECT_EQ(occurrences(log, kStopped), 1u);
    for (const std::string name : { "a", "b" }) {
        SCOPED_TRACE(name);
        // Both threads were in a connect attempt when the driver was destroyed, and each logged
        // the end of that attempt before it stopped.
        EXPECT_EQ(occurrences(log, "[Session " + name + "] connect timeout on " + uri + " \u2014 failover"), 1u);
        EXPECT_EQ(occurrences(log, "[SessionThread] stopped '" + name + "'"), 1u);
    }
}

// Host threads read while the driver is stopped and started again and again,
// so reads overlap the emptied counts, the reload and the replacement of the
// tag queues; the two configurations differ in size. A read that slips past
// the queue lock shows as a crash here, or as a race report in a
// thread-sanitizer build.
TEST_F(Lifecycle, ReadsDuringRepeatedRestartsSeeOnlyLoadedValues)
{
    constexpr int kLarge = 40;
    constexpr int kSmall = 10;
    constexpr int kCycles = 20;
    const std::string large = writeConfig("large.xml", idleXml(kLarge, 100));
    const std::string small = writeConfig("small.xml", idleXml(kSmall, 200));
    // At index 3, for example, the large configuration gives 103 and the small one 203; 0 is
    // accepted as well. Any other value means the read returned something that was never loaded.
    auto acceptable = [](int index, double v) { return v == 0 || v == 100 + index || v == 200 + index; };

    std::atomic<bool> reading { true };
    std::atomic<long> valid { 0 };
    std::atomic<long> faults { 0 };
    auto reader = [&] {
        std::vector<ExternTagData> buf;
        while (reading.load()) {
            // Goes five past the larger table, where a read must always be refused.
            for (int i = 0; i < kLarge + 5; ++i) {
                // Starts at -1, which is not acceptable, so a read that reports success without
                // filling the struct counts as a fault.
                ExternTagData out { -1, 0, 0 };
                const int rc = driver_.readTag(i, &out);
                if (rc == 0 && i < kLarge && acceptable(i, out.value))
                    ++valid;
                else if (rc != -1)
                    ++faults;
                const int n = driver_.readTagBuffer(i, buf);
                // Two outcomes are allowed: -1 with an emptied buffer, or exactly one entry with
                // an acceptable value. More than one cannot occur, because the disabled session
                // never queues an arrival.
                if (n == -1 ? !buf.empty() : (n != 1 || buf.size() != 1u || !acceptable(i, buf[0].value)))
                    ++faults;
            }
        }
    };
    std::thread t1(reader);
    std::thread t2(reader);
    for (int c = 0; c < kCycles; ++c) {
        const int n = c % 2 == 0 ? kLarge : kSmall;
        driver_.start(c % 2 == 0 ? large : small);
        // Waits for both the tag count and the queues, so each cycle exposes a completely loaded
        // configuration to the readers before it is stopped.
        const bool loaded = waitUntil([&] { return tagCount() == n && queuesSized(n); }, 5s);
        driver_.stop();
        if (!loaded) {
            // A non-fatal failure and a break, because a fatal one would return past the joins,
            // and destroying a joinable std::thread ends the process.
            ADD_FAILURE() << "cycle " << c << " did not load";
            break;
        }
    }
    reading.store(false);
    t1.join();
    t2.join();
    EXPECT_EQ(faults.load(), 0);
    // Guards against an empty pass in which every read was refused.
    EXPECT_GT(valid.load(), 0);
    EXPECT_EQ(log_->count("MQTT_Init()"), static_cast<size_t>(kCycles));
    EXPECT_EQ(log_->count(kStopped), static_cast<size_t>(kCycles));
}

// Cases with a real broker: one SUB session that receives a retained value
// as soon as it subscribes.
class LifecycleBroker : public Lifecycle
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.isRunning()) << broker_.lastError();
        ASSERT_TRUE(feeder_.connect(broker_.uri(), "feeder")) << feeder_.lastError();
        // Published as retained before the driver starts, so the broker hands the 7 to the session
        // as soon as it subscribes.
        ASSERT_TRUE(feeder_.publish("in/s", R"({"v":7})", 1, true));
    }

    void startSubscriber()
    {
        startDriver(optionsXml(brokerXml("B", broker_.port()),
                        R"(<Session Name="s" Direction="SUB" Broker="B" Topic="in/s" QoS="1"/>)",
                        R"(<Tag Name="v" Session="s" JSONPath="v"/>)"),
            1);
        ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 5s));
        // The retained message's value, then its count.
        ASSERT_TRUE(waitUntil([] { return loadTagValue(g_mqttTagArr[0]) == 7.0; }, 5s));
        ASSERT_GE(g_sessions[0].receiveCount.load(), 1u);
    }

    MosquittoBroker broker_;
    TestClient feeder_;
};

TEST_F(LifecycleBroker, StopLeavesQueuedArrivalsForTheHost)
{
    startSubscriber();
    for (const char* p : { R"({"v":1})", R"({"v":2})", R"({"v":3})" })
        ASSERT_TRUE(feeder_.publish("in/s", p, 1));
    // The value 3 is the last one published, so the earlier ones have been queued by then.
    ASSERT_TRUE(waitUntil([] { return loadTagValue(g_mqttTagArr[0]) == 3.0; }, 5s));
    driver_.stop();

    std::vector<ExternTagData> buf;
    // Four entries: the retained 7 and the three published values, in order of arrival. Stopping
    // discards none of them.
    ASSERT_EQ(driver_.readTagBuffer(0, buf), 4);
    const double expected[] = { 7, 1, 2, 3 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(buf[i].value, expected[i]);
        EXPECT_EQ(buf[i].quality, 0);
    }
    // The first read emptied the queue, so this one gets the current value once.
    ASSERT_EQ(driver_.readTagBuffer(0, buf), 1);
    EXPECT_EQ(buf[0].value, 3.0);
    EXPECT_EQ(tagCount(), 1);
    EXPECT_EQ(sessionCount(), 1);
}

TEST_F(LifecycleBroker, HotReloadOfARunningDriverKeepsTheSessionButDetachesTags)
{
    startSubscriber();
    // Called without a stop first, so the session thread stays alive while the table counts fall
    // to zero.
    EXPECT_EQ(driver_.onHotReload(), 1);
    EXPECT_EQ(driver_.status(), "Running");
    EXPECT_EQ(tagCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(brokerCount(), 0);
    ExternTagData d { 1, 0, 0 };
    EXPECT_EQ(driver_.readTag(0, &d), -1);
    EXPECT_EQ(driver_.writeTag(0, &d), -1);
    std::vector<ExternTagData> buf;
    EXPECT_EQ(driver_.readTagBuffer(0, buf), -1);
    EXPECT_EQ(driver_.writeTagBuffer(0, { d }), -1);

    // The session still receives, but no tag takes the value.
    ASSERT_TRUE(feeder_.publish("in/s", R"({"v":5})", 1));
    // The retained message was the first receipt; the second shows that the subscription outlived
    // the reload.
    EXPECT_TRUE(waitUntil([] { return g_sessions[0].receiveCount.load() >= 2; }, 5s));
    EXPECT_TRUE(g_sessions[0].connected.load());
    // Looks into the array directly, since readTag refuses index 0 now. The slot still holds the
    // old 7, so the 5 was not stored.
    EXPECT_EQ(loadTagValue(g_mqttTagArr[0]), 7.0);
    EXPECT_EQ(log_->count("[Session s] disconnected"), 0u);
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 0u);

    driver_.stop();
    // The thread is ended although the session count is zero, so stop does not depend on that
    // count to find it.
    EXPECT_EQ(log_->count("[SessionThread] stopped 's'"), 1u);
    EXPECT_EQ(log_->count(kStopped), 1u);
}

} // namespace
