// The status topic's counters against a real broker: documents that add up
// to what the test did, the broker in use after a failover, and nothing new
// without the attributes. Every document received is checked against
// docs/status.schema.json with ajv (tests/npm).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "StatusDocs.h"
#include "config/MqttGlobals.h"
#include "session/StatusTopic.h"

using namespace statustest;

namespace
{

// Runs the driver in this process against a real broker and compares its status documents, session
// counters and log with the traffic each test caused. A test starts the driver with its own
// configuration, waits on the shared g_sessions counters until the sessions are ready, acts, and
// only then reads a document. Documents taken from the counters topic or asked for directly are
// collected in docs_, which goes through the schema check as the last step. The final test needs
// neither driver nor broker and exercises the schema validator alone.
class StatusCounters : public DriverFixture
{
protected:
    void SetUp() override { ASSERT_TRUE(broker_.isRunning()) << broker_.lastError(); }

    // The connected flag alone could still be true from before a broker restart, so the cumulative
    // connection count must reach the given minimum too. Session 1 is the subscriber, and its
    // subscription must also be counted, since a message published before that could miss it.
    bool bothConnected(uint64_t connections)
    {
        return waitUntil(
            [&] {
                for (int i = 0; i < 2; ++i)
                    if (!g_sessions[i].connected.load() || g_sessions[i].connectCount.load() < connections)
                        return false;
                return g_sessions[1].subscribeCount.load() >= connections;
            },
            20s);
    }

    // An answer of 0 does not mean the value was published: the same check holds for the writes
    // made while the broker is down, which are counted as refusals.
    void write(double v)
    {
        ExternTagData d {};
        d.value = v;
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
    }

    // The first counters document from now on in which `done` holds.
    std::optional<minijson::Value> countersWhere(const std::function<bool(const minijson::Value&)>& done)
    {
        TestClient watcher;
        if (!watcher.connect(broker_.uri(), "watcher") || !watcher.subscribe("gw/1/counters", 1))
            return std::nullopt;
        for (size_t seen = 0; seen < 30;) {
            // The wait takes a total, so seen + 1 asks for one document beyond those already
            // handled. A result no longer than seen means that three seconds brought nothing new,
            // and the search gives up.
            const std::vector<ReceivedMessage> got = watcher.waitForMessages(seen + 1, 3s);
            if (got.size() <= seen)
                return std::nullopt;
            for (; seen < got.size(); ++seen) {
                // Added before the condition is tried, so that documents passed over on the way
                // are checked against the schema as well.
                docs_.add(got[seen]);
                minijson::Value doc = parsed(got[seen].payload);
                if (done(doc))
                    return doc;
            }
        }
        return std::nullopt;
    }

    MosquittoBroker broker_;
    StatusDocs docs_;
};

// N publishes, M refusals while the broker is down, K reconnections after K
// restarts, D values dropped by the queue bound, one payload without the path.
TEST_F(StatusCounters, AddUpToWhatHappened)
{
    constexpr int kPublishes = 5, kRefusals = 3, kRestarts = 2, kDropped = 3;
    startDriver(statusConfig(broker_.port()), 2);
    ASSERT_TRUE(bothConnected(1)) << log_->text();

    uint64_t bytesOut = 0;
    for (int i = 1; i <= kPublishes; ++i) {
        write(i);
        // Each payload is like {"v":1}, 7 bytes, so five publishes make 35. The refused writes
        // further down add nothing to this sum.
        bytesOut += std::string("{\"v\":" + std::to_string(i) + "}").size();
    }
    // All five publishes must be counted before the broker is stopped, or a late one could end up
    // among the refusals.
    ASSERT_TRUE(waitUntil([] { return g_sessions[0].publishCount.load() == kPublishes; }, 5s));

    TestClient feeder;
    ASSERT_TRUE(feeder.connect(broker_.uri(), "feeder"));
    uint64_t bytesIn = 0;
    // Five values, 100 to 104, go to a queue bounded at 2 that the test never reads: all five
    // count as queued and three as dropped. At 9 bytes each they add 45 to bytesIn, and the 7
    // bytes of the payload without "v" make 52.
    for (int i = 0; i < 2 + kDropped; ++i) {
        const std::string payload = "{\"v\":" + std::to_string(100 + i) + "}";
        ASSERT_TRUE(feeder.publish("in/m", payload, 1));
        bytesIn += payload.size();
    }
    ASSERT_TRUE(feeder.publish("in/m", "{\"w\":1}", 1));
    bytesIn += 7;
    ASSERT_TRUE(waitUntil([] { return g_sessions[1].receiveCount.load() == 3 + kDropped; }, 10s));
    feeder.disconnect();

    for (int k = 1; k <= kRestarts; ++k) {
        broker_.stop();
        // The driver must have noticed the loss before the writes below, so that each of them is
        // refused. They are made in the first outage only, which keeps the expected total at
        // three.
        ASSERT_TRUE(waitUntil([] { return !g_sessions[0].connected.load(); }, 10s));
        if (k == 1)
            for (int i = 0; i < kRefusals; ++i)
                write(50 + i);
        ASSERT_TRUE(broker_.start()) << broker_.lastError();
        // The minimum rises with each restart: 2 connections after the first, 3 after the second.
        ASSERT_TRUE(bothConnected(1 + k)) << "restart " << k << "\n" << log_->text();
    }

    // Equality is deliberate: an unexpected extra reconnection never matches, so the search ends
    // without a document instead of accepting a wrong count.
    auto expected = [&](const minijson::Value& doc) {
        const minijson::Value& p = doc["sessions"][0]["counters"];
        const minijson::Value& m = doc["sessions"][1]["counters"];
        return doc["sessions"][0]["connected"].boolean && doc["sessions"][1]["connected"].boolean
            && p["connections"].asUnsigned() == 1 + kRestarts && m["subscriptions"].asUnsigned() == 1 + kRestarts;
    };
    const auto doc = countersWhere(expected);
    ASSERT_TRUE(doc.has_value()) << log_->text();
    const minijson::Value& plant = (*doc)["sessions"][0];
    const minijson::Value& mirror = (*doc)["sessions"][1];
    struct Row {
        // Refers into the document held by doc, which must outlive the rows.
        const minijson::Value& session;
        const char* key;
        uint64_t want;
    };
    // The zero rows matter as much as the others: they show that a session does not count traffic
    // of the other direction, and that restarts of a single broker are not taken for failovers or
    // connect timeouts.
    const Row rows[] = {
        { plant, "published", kPublishes },
        { plant, "publishRefusals", kRefusals },
        { plant, "bytesOut", bytesOut },
        { plant, "connections", 1 + kRestarts },
        { plant, "losses", kRestarts },
        { plant, "failovers", 0 },
        { plant, "connectTimeouts", 0 },
        { plant, "received", 0 },
        { mirror, "received", 3 + kDropped },
        { mirror, "bytesIn", bytesIn },
        { mirror, "valuesQueued", 2 + kDropped },
        { mirror, "valuesDropped", kDropped },
        { mirror, "pathsNotFound", 1 },
        { mirror, "undecodable", 1 },
        { mirror, "connections", 1 + kRestarts },
        { mirror, "losses", kRestarts },
        { mirror, "subscriptions", 1 + kRestarts },
        { mirror, "published", 0 },
        { mirror, "publishRefusals", 0 },
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.session["counters"][r.key].asUnsigned(), r.want) << r.session["name"].text << " " << r.key;
    EXPECT_EQ(plant["broker"].text, "B");
    EXPECT_GT(plant["connectedMs"].asUnsigned(), 0u);
    // Both sessions are connected again in this document, so the last error has to survive a
    // successful reconnection.
    EXPECT_NE(plant["lastError"]["text"].text.find("[Session plant] connection lost"), std::string::npos);
    EXPECT_NE(mirror["lastError"]["text"].text.find("connection lost"), std::string::npos);

    // The log is read after the stop because the summary looked for reports the session as not
    // connected.
    stopDriver();
    const std::string log = log_->text();
    EXPECT_NE(log.find("[Session plant] summary: not connected"), std::string::npos) << log;
    EXPECT_NE(log.find("published +5 (5), publishRefusals +3 (3)"), std::string::npos) << log;
    EXPECT_NE(log.find("valuesQueued +5 (5), valuesDropped +3 (3), pathsNotFound +1 (1), undecodable +1 (1)"),
        std::string::npos)
        << log;
    docs_.expectAllValid();
}

// A primary that refuses every connection: after the connect wait the
// session moves to the secondary, and the document says where it is now.
TEST_F(StatusCounters, CountTheTimeoutAndTheFailoverAndNameTheBrokerInUse)
{
    ClosedPort refused;
    const std::string xml = "<Options><BrokerList>" + brokerXml("P", refused.port())
        + brokerXml("S", broker_.port(), "Role=\"SECONDARY\" FailoverOf=\"P\"")
        + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" "
          "Topic=\"in/s\"/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" "
          "JSONPath=\"v\"/></Tags></Options>";
    startDriver(xml, 1);
    // Nothing accepts connections on P's port, so being connected means being on S. The long limit
    // leaves room for the connect wait on P.
    ASSERT_TRUE(waitUntil([] { return g_sessions[0].connected.load(); }, 30s)) << log_->text();
    std::string text;
    // This configuration has no status topic, so the document is asked for directly and wrapped as
    // a message only to join the schema check.
    ASSERT_TRUE(statusTextFor(-1, text));
    docs_.add(ReceivedMessage { "", text });
    const minijson::Value doc = parsed(text);
    const minijson::Value& s = doc["sessions"][0];
    EXPECT_EQ(s["broker"].text, "S");
    EXPECT_EQ(s["brokerAddress"].text, "127.0.0.1:" + std::to_string(broker_.port()));
    EXPECT_EQ(s["counters"]["connectTimeouts"].asUnsigned(), 1u);
    EXPECT_EQ(s["counters"]["failovers"].asUnsigned(), 1u);
    EXPECT_EQ(s["counters"]["connections"].asUnsigned(), 1u);
    // The timeout's line, or a refusal the library reported just before
    // the client went.
    EXPECT_EQ(s["lastError"]["text"].text.rfind("[Session s] connect ", 0), 0u) << text;
    docs_.expectAllValid();
}

// Without the attributes nothing new is published or logged.
TEST_F(StatusCounters, AreNotPublishedWithoutAStatusTopic)
{
    TestClient watcher;
    ASSERT_TRUE(watcher.connect(broker_.uri(), "watcher"));
    // Subscribed to everything before the driver starts, so that not even a message sent on
    // connecting is missed. The test writes no tag, so the publishing session has nothing of its
    // own to send.
    ASSERT_TRUE(watcher.subscribe("#", 1));
    // The interval stays set, which leaves the missing topic as the reason for the silence.
    startDriver(statusConfig(broker_.port(), "<Drv StatusInterval=\"1\"/>"), 2);
    ASSERT_TRUE(bothConnected(1));
    std::this_thread::sleep_for(2500ms);
    stopDriver();
    // The streamed text is evaluated only on failure, when there is a first message to name.
    EXPECT_TRUE(watcher.messages().empty()) << watcher.messages().front().topic;
    EXPECT_EQ(log_->text().find("summary:"), std::string::npos);
    EXPECT_EQ(log_->text().find("[Status]"), std::string::npos);
}

// The validator itself: the documented example passes, and a document with a
// counter missing does not.
TEST(StatusSchema, AcceptsTheDocumentedExampleAndRejectsAMissingCounter)
{
    const std::string page = readTextFile(STATUS_DOC_PATH);
    const size_t begin = page.find("```json\n");
    ASSERT_NE(begin, std::string::npos);
    const size_t end = page.find("\n```", begin + 8);
    // The opening fence with its line break is 8 characters long, hence both offsets. The example
    // must be a single line, because the validator reads one document per line.
    const std::string example = page.substr(begin + 8, end - begin - 8);
    CommandResult r = validateDocuments({ example });
    EXPECT_EQ(r.exitCode, 0) << r.output;

    std::string broken = example;
    const size_t key = broken.find("\"undecodable\":0");
    ASSERT_NE(key, std::string::npos);
    // Misspelling the key keeps the text valid JSON, so the rejection comes from the schema and
    // not from parsing. The correct spelling is not contained in the misspelt one, so finding it
    // in the output shows that the missing counter was named.
    broken.replace(key, std::string("\"undecodable\":0").size(), "\"undecodeable\":0");
    r = validateDocuments({ broken });
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("undecodable"), std::string::npos) << r.output;
}

} // namespace
