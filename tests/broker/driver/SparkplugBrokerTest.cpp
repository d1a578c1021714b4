// A Sparkplug B session against real mosquitto brokers: births on every
// connection with the next bdSeq, deaths as the will, gapless sequence
// numbers, report by exception, rebirth and writes by command, malformed
// commands, and the primary host's STATE moving the node between brokers. What the driver publishes is also read by the
// Eclipse Tahu codec, and the commands are encoded by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "SparkplugBrokerSupport.h"
#include "SparkplugPeer.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "payload/SparkplugCodec.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace sparkplugtest;
using namespace std::chrono_literals;

namespace
{

// Each test gets its own broker, a watcher already subscribed to it and a second client for
// sending commands. The driver is not started here: a test calls start() or startDriver() itself,
// so it can choose the session attributes and prepare other brokers first. Everything is then
// judged from outside, by the messages the watcher collected, the driver's log and the tag values
// read back.
class SparkplugBroker : public DriverFixture
{
protected:
    // The session attributes are spliced into the XML by spConfig, so the string must be
    // ready-made attribute text with its own quotes. kTagCount has to match the tags listed in
    // kTags.
    void start(const std::string& attrs = "PublishMode=\"1\"")
    {
        startDriver(spConfig(brokerXml("P", primary_.port()), attrs), kTagCount);
    }

    // The index counts tags from 0 in the order of kTags, while the aliases on the wire count from
    // 1: write(1, 7) shows up as alias 2. A failed assertion here leaves only this helper, and the
    // calling test runs on.
    void write(int index, double v)
    {
        ExternTagData d { v, 0, 0 };
        ASSERT_EQ(driver_.writeTag(index, &d), 0);
    }

    // Encodes each JSON command with the Tahu codec and publishes it.
    void command(const std::vector<std::string>& json)
    {
        std::string why;
        // All commands are encoded in one call before the first is published, so a command the
        // codec rejects means that none of them is sent. An empty error text is the sign of
        // success.
        const std::vector<std::string> bytes = sparkplugpeer::encode(json, why);
        ASSERT_EQ(why, "");
        for (const std::string& b : bytes)
            ASSERT_TRUE(commander_.publish(kCommand, b, 1));
    }

    void SetUp() override
    {
        // The broker and the watcher are members, so both were constructed before this runs. The
        // check turns a broker that did not start into one clear failure that stops the test
        // before its body.
        ASSERT_TRUE(primary_.isRunning()) << primary_.lastError();
        ASSERT_TRUE(commander_.connect(primary_.uri(), "commander")) << commander_.lastError();
    }

    MosquittoBroker primary_;
    // Must stay declared after primary_, since members are initialised in declaration order and
    // this one connects to the broker at once. Subscribing before any driver starts also matters
    // because births are not retained: a later subscriber would miss the first one.
    Watcher watch_ { primary_, "watcher" };
    TestClient commander_;
};

TEST_F(SparkplugBroker, BirthCarriesEveryTagAndTheCodecReadsIt)
{
    start();
    const auto births = watch_.waitOn(kBirth, 1, 10s);
    ASSERT_EQ(births.size(), 1u) << log_->text();
    // The watcher subscribes with QoS 1 and a broker delivers at the lower of the two levels, so a
    // 0 here shows the level the node published with.
    EXPECT_EQ(births[0].qos, 0);
    EXPECT_FALSE(births[0].retained);

    std::string why;
    const sparkplugpeer::Payload p = sparkplugpeer::decodeOne(births[0].payload, why);
    ASSERT_EQ(why, "");
    EXPECT_EQ(p.seq, "0");
    // Two metrics of the node itself, bdSeq and the rebirth control, followed by the three
    // configured tags.
    ASSERT_EQ(p.metrics.size(), 5u);
    EXPECT_EQ(p.metrics[0].name, "bdSeq");
    EXPECT_EQ(p.metrics[0].value, "0");
    EXPECT_EQ(p.metrics[1].name, "Node Control/Rebirth");
    EXPECT_EQ(p.metrics[1].value, "false");
    const struct {
        const char *name, *alias, *type, *value;
    } rows[]
        = { { "speed", "1", "Double", "1.5" }, { "count", "2", "Int32", "3" }, { "run", "3", "Boolean", "false" } };
    // The tags follow the two node metrics, hence the offset of 2: row 0, speed, is metric 2 and
    // carries alias 1. The peer codec hands everything over as text, so the values are compared as
    // strings.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.metrics[i + 2].name, rows[i].name);
        EXPECT_EQ(p.metrics[i + 2].alias, rows[i].alias);
        EXPECT_EQ(p.metrics[i + 2].type, rows[i].type);
        EXPECT_EQ(p.metrics[i + 2].value, rows[i].value);
        EXPECT_NE(p.metrics[i + 2].timestamp, "-");
    }
    // The session's Topic is not used: nothing but Sparkplug topics.
    for (const ReceivedMessage& m : watch_.all())
        EXPECT_EQ(m.topic.rfind("spBv1.0/plant/", 0), 0u) << m.topic;
}

TEST_F(SparkplugBroker, EveryReconnectionBirthsWithTheNextBdSeq)
{
    start();
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    // Two take-overs of the node's client id cut its connection twice. The
    // imposter is a process of its own: two clients of one id inside one
    // process confuse the client library's bookkeeping.
    for (int cut = 1; cut <= 2; ++cut) {
        // A broker must drop the existing connection when another client connects with the same
        // id. It does so without a DISCONNECT from the node, which is what makes it publish the
        // node's will.
        const CommandResult r = runCommand({ "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(primary_.port()),
                                               "-i", "sp", "-t", "imposter", "-m", "x" },
            10s);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The watcher keeps everything since the start, so the expected number is cumulative: 2
        // births after the first cut, 3 after the second. Waiting here also ensures that the node
        // is back before the next cut.
        ASSERT_EQ(watch_.waitOn(kBirth, cut + 1, 15s).size(), static_cast<size_t>(cut + 1)) << log_->text();
    }
    const auto births = watch_.on(kBirth);
    // Birth i belongs to connection i, so the three births carry bdSeq 0, 1 and 2, while seq
    // starts at 0 again in each.
    for (size_t i = 0; i < births.size(); ++i) {
        EXPECT_EQ(bdSeqOf(births[i]), static_cast<long long>(i));
        EXPECT_EQ(decoded(births[i]).seq, 0u);
    }
    // Each cut connection's will names the birth it ends.
    const auto deaths = watch_.waitOn(kDeath, 2, 5s);
    // Three connections were made but only two were cut; the third is still up, so its will has
    // not been published.
    ASSERT_EQ(deaths.size(), 2u);
    EXPECT_EQ(bdSeqOf(deaths[0]), 0);
    EXPECT_EQ(bdSeqOf(deaths[1]), 1);
}

// Under MQTT 5 the node behaves alike: the birth, data, a command through
// the v5 subscription, and a take-over of its client id followed by the
// will's death and the next birth.
TEST_F(SparkplugBroker, UnderMqtt5BirthsTakesCommandsAndDiesByItsWill)
{
    startDriver(spConfig(brokerXml("P", primary_.port(), "ProtocolVersion=\"5\""), "PublishMode=\"1\""), kTagCount);
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u) << log_->text();
    EXPECT_EQ(decoded(watch_.on(kBirth)[0]).metrics.size(), 5u);
    write(0, 4);
    ASSERT_EQ(watch_.waitOn(kData, 1, 5s).size(), 1u);
    EXPECT_EQ(decoded(watch_.on(kData)[0]).metrics[0].value.number, 4.0);
    command({ R"({"timestamp":1,"metrics":[{"name":"Node Control/Rebirth","type":"Boolean","value":true}]})" });
    // This second birth comes from the command on the unchanged connection, so it does not use up
    // a bdSeq. The checks after the take-over depend on that.
    ASSERT_EQ(watch_.waitOn(kBirth, 2, 5s).size(), 2u) << log_->text();

    const CommandResult r = runCommand({ "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(primary_.port()),
                                           "-i", "sp", "-V", "5", "-t", "imposter", "-m", "x" },
        10s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(log_->waitFor("[Session sp] connection lost", 10s)) << log_->text();
    const auto deaths = watch_.waitOn(kDeath, 1, 10s);
    ASSERT_EQ(deaths.size(), 1u) << log_->text();
    // Both births so far belong to the first connection, so the will registered with it still
    // names 0.
    EXPECT_EQ(bdSeqOf(deaths[0]), 0);
    const auto births = watch_.waitOn(kBirth, 3, 15s);
    ASSERT_EQ(births.size(), 3u) << log_->text();
    // Index 2 is the first birth of the second connection. The three births therefore carry bdSeq
    // 0, 0 and 1.
    EXPECT_EQ(bdSeqOf(births[2]), 1);
}

TEST_F(SparkplugBroker, FailoverBirthsOnTheNextBrokerWithTheNextBdSeq)
{
    MosquittoBroker secondary;
    ASSERT_TRUE(secondary.isRunning());
    // Has to be subscribed before the driver starts, as the birth after the failover is not
    // repeated for latecomers.
    Watcher watchSecondary(secondary, "watcher2");
    startDriver(spConfig(brokerXml("P", primary_.port())
                        + brokerXml("S", secondary.port(), "Role=\"SECONDARY\" FailoverOf=\"P\""),
                    "PublishMode=\"1\""),
        kTagCount);
    const auto first = watch_.waitOn(kBirth, 1, 10s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(bdSeqOf(first[0]), 0);
    primary_.kill();
    const auto second = watchSecondary.waitOn(kBirth, 1, 30s);
    ASSERT_EQ(second.size(), 1u) << log_->text();
    // The count goes on across brokers: the new broker has never seen this node, yet its first
    // birth carries 1, not 0.
    EXPECT_EQ(bdSeqOf(second[0]), 1);
    write(0, 8.25);
    const auto data = watchSecondary.waitOn(kData, 1, 5s);
    ASSERT_EQ(data.size(), 1u);
    // The birth on this broker took seq 0, so the first data message after it is 1.
    EXPECT_EQ(decoded(data[0]).seq, 1u);
}

TEST_F(SparkplugBroker, ThousandDataMessagesNumberWithoutGapsAndWrap)
{
    constexpr int kWrites = 1000;
    start("PublishMode=\"0\"");
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    // Starting at 1 makes each value differ from the one before it, and the first differ from the
    // initial 1.5. No write can thus be dropped as unchanged, and message i must hold the value i
    // + 1.
    for (int i = 1; i <= kWrites; ++i)
        write(0, i);
    const auto data = watch_.waitOn(kData, kWrites, 30s);
    ASSERT_EQ(data.size(), static_cast<size_t>(kWrites)) << log_->text();
    std::vector<std::string> payloads;
    for (int i = 0; i < kWrites; ++i) {
        const SparkplugPayload p = decoded(data[i]);
        // The birth used 0, so message 0 has seq 1. Message 254 has 255, message 255 wraps to 0,
        // and the last, message 999, has 1000 % 256 = 232.
        EXPECT_EQ(p.seq, static_cast<uint64_t>((i + 1) % 256)) << "message " << i;
        ASSERT_EQ(p.metrics.size(), 1u);
        EXPECT_EQ(p.metrics[0].alias, 1u);
        EXPECT_EQ(p.metrics[0].value.number, i + 1.0);
        payloads.push_back(data[i].payload);
    }
    // The codec reads the same numbers.
    std::string why;
    const std::vector<sparkplugpeer::Payload> peer = sparkplugpeer::decode(payloads, why);
    ASSERT_EQ(why, "");
    ASSERT_EQ(peer.size(), payloads.size());
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(peer[i].seq, std::to_string((i + 1) % 256));
        ASSERT_EQ(peer[i].metrics.size(), 1u);
        EXPECT_EQ(peer[i].metrics[0].alias, "1");
        EXPECT_EQ(peer[i].metrics[0].value, std::to_string(i + 1));
    }
}

TEST_F(SparkplugBroker, DataCarriesOnlyTheTagsThatChanged)
{
    start("PublishMode=\"1\"");
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    write(1, 7);
    const auto data = watch_.waitOn(kData, 1, 5s);
    ASSERT_EQ(data.size(), 1u);
    const SparkplugPayload p = decoded(data[0]);
    ASSERT_EQ(p.metrics.size(), 1u);
    EXPECT_EQ(p.metrics[0].alias, 2u);
    EXPECT_EQ(p.metrics[0].value.bits, 7u);
    // Data refers to a tag by alias alone; the name was announced in the birth.
    EXPECT_FALSE(p.metrics[0].hasName);

    // The same value again is no change; then two of three tags change.
    write(1, 7);
    // That nothing is sent cannot be waited for, so the test gives an unwanted message a fixed
    // time to turn up.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(watch_.on(kData).size(), 1u);
    write(0, 2.5);
    write(2, 1);
    std::vector<uint64_t> aliases;
    // The two changes may share one message or come in two, so aliases are counted across
    // messages. The scan starts at 1 to skip the message of the first write.
    waitUntil(
        [&] {
            aliases.clear();
            const auto all = watch_.on(kData);
            for (size_t i = 1; i < all.size(); ++i)
                for (const SparkplugMetric& m : decoded(all[i]).metrics)
                    aliases.push_back(m.alias);
            return aliases.size() >= 2;
        },
        5s);
    std::this_thread::sleep_for(500ms); // nothing else may follow
    // Collected afresh after the pause, so a surplus metric that arrived late would show up in the
    // comparison.
    aliases.clear();
    const auto all = watch_.on(kData);
    for (size_t i = 1; i < all.size(); ++i)
        for (const SparkplugMetric& m : decoded(all[i]).metrics)
            aliases.push_back(m.alias);
    // Sorted because the order in which the two tags are reported is not part of the check.
    // Aliases 1 and 3 are the tags 0 and 2.
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<uint64_t> { 1, 3 }));
}

TEST_F(SparkplugBroker, RebirthCommandRepublishesTheBirth)
{
    start();
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    // Moves speed away from its initial 1.5, so that the second birth can be seen to carry the
    // current value and not the configured one.
    write(0, 4);
    ASSERT_EQ(watch_.waitOn(kData, 1, 5s).size(), 1u);
    command({ R"({"timestamp":1,"metrics":[{"name":"Node Control/Rebirth","type":"Boolean","value":true}]})" });
    const auto births = watch_.waitOn(kBirth, 2, 5s);
    ASSERT_EQ(births.size(), 2u) << log_->text();
    EXPECT_EQ(bdSeqOf(births[1]), 0); // same connection, same bdSeq
    const SparkplugPayload rebirth = decoded(births[1]);
    EXPECT_EQ(rebirth.seq, 0u);
    ASSERT_EQ(rebirth.metrics.size(), 5u);
    EXPECT_EQ(rebirth.metrics[2].value.number, 4.0);
    write(0, 5);
    const auto data = watch_.waitOn(kData, 2, 5s);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(decoded(data[1]).seq, 1u); // numbering restarts after the birth
}

TEST_F(SparkplugBroker, WritesByNameAndAliasReachReadTagBuffer)
{
    start();
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    command({ R"({"timestamp":1,"metrics":[{"name":"speed","type":"Double","value":42.5}]})",
        R"({"timestamp":1,"metrics":[{"alias":2,"type":"Int32","value":-9},{"alias":3,"type":"Boolean","value":true}]})" });
    // Two writes are what the second command holds, by alias; the first holds one, by name. Both
    // come from one client on one topic, in order, so this line implies that the first was handled
    // too.
    ASSERT_TRUE(log_->waitFor("[Session sp] NCMD: 2 write(s)", 5s)) << log_->text();
    const struct {
        int tag;
        double value;
    } rows[] = { { 0, 42.5 }, { 1, -9 }, { 2, 1 } };
    for (const auto& r : rows) {
        std::vector<ExternTagData> buffer;
        // The return value is the number of buffered entries: each tag was commanded once, so
        // there is exactly one. The current value is checked separately through readTag below.
        ASSERT_EQ(driver_.readTagBuffer(r.tag, buffer), 1) << "tag " << r.tag;
        EXPECT_EQ(buffer[0].value, r.value);
        EXPECT_EQ(buffer[0].quality, 0);
        ExternTagData now {};
        ASSERT_EQ(driver_.readTag(r.tag, &now), 0);
        EXPECT_EQ(now.value, r.value);
        EXPECT_EQ(now.quality, 0);
    }
    // The node reports the written values back as data.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Counts metrics and not messages, since the three values may be grouped in any way.
            size_t metrics = 0;
            for (const ReceivedMessage& m : watch_.on(kData))
                metrics += decoded(m).metrics.size();
            return metrics >= 3;
        },
        5s));
}

TEST_F(SparkplugBroker, MalformedCommandsAreLoggedAndIgnored)
{
    start();
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    // Each payload is given with its length, so the string holds exactly those bytes whatever they
    // are. The first four rows expect the whole command to be refused, the last three a single
    // metric to be refused with its reason.
    const struct {
        const char* what;
        std::string bytes;
        const char* line;
    } rows[] = {
        { "truncated", std::string("\x12\x0a\x0a\x05sp", 5), "NCMD ignored" },
        { "wrong wire type", std::string("\x10\x05", 2), "NCMD ignored" },
        { "huge length", std::string("\x12\xff\xff\xff\xff\x0f\x01", 7), "NCMD ignored" },
        { "group", std::string("\x0b", 1), "NCMD ignored" },
        { "unknown alias", std::string("\x12\x04\x10\x63\x20\x0a", 6),
            "NCMD metric ignored: alias 99: unknown metric" },
        { "unknown name", std::string("\x12\x05\x0a\x03\x61\x62\x63", 7),
            "NCMD metric ignored: 'abc': unknown metric" },
        { "wrong datatype", std::string("\x12\x0b\x0a\x05speed\x20\x03\x50\x05", 13),
            "NCMD metric ignored: 'speed': Int32, expected Double" },
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(commander_.publish(kCommand, r.bytes, 1)) << r.what;
        EXPECT_TRUE(log_->waitFor(std::string("[Session sp] ") + r.line, 5s)) << r.what << "\n" << log_->text();
    }
    // Nothing was written, and the node still publishes.
    ExternTagData d {};
    ASSERT_EQ(driver_.readTag(0, &d), 0);
    // Still the Init value of the configuration.
    EXPECT_EQ(d.value, 1.5);
    write(0, 6);
    EXPECT_EQ(watch_.waitOn(kData, 1, 5s).size(), 1u);
    // A second such line would mean that a bad command had cost the node its connection.
    EXPECT_EQ(log_->count("[Session sp] connected to broker"), 1u);
}

// A peer that floods the node with bad commands does not flood the log:
// each kind of line comes at most ten times in ten seconds, and a good
// command after the flood is still applied.
TEST_F(SparkplugBroker, AFloodOfBadCommandsWritesABoundedNumberOfLines)
{
    start();
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    const std::string truncated("\x12\x0a\x0a\x05sp", 5);
    // The loop below appends the first 7 bytes five times, giving 6 × 7 = 42 bytes with six
    // unknown metrics. One message thus asks for six log lines, 1200 over the whole flood.
    std::string unknownMetrics("\x12\x05\x0a\x03\x61\x62\x63", 7); // 'abc', unknown
    for (int i = 0; i < 5; ++i)
        unknownMetrics += unknownMetrics.substr(0, 7);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(commander_.publish(kCommand, truncated, 1));
        ASSERT_TRUE(commander_.publish(kCommand, unknownMetrics, 1));
    }
    command({ R"({"timestamp":1,"metrics":[{"name":"speed","type":"Double","value":7.5}]})" });
    // The good command was published last by the same client, so once it is applied the flood has
    // been worked through and the counts below are final.
    ASSERT_TRUE(log_->waitFor("[Session sp] NCMD: 1 write(s)", 10s)) << log_->text();
    const size_t ignored = log_->count("[Session sp] NCMD ignored: ");
    const size_t metricIgnored = log_->count("[Session sp] NCMD metric ignored: ");
    // The lower bounds matter as well: a limit that silenced the lines altogether would otherwise
    // pass.
    EXPECT_GE(ignored, 1u);
    EXPECT_LE(ignored, 10u);
    EXPECT_GE(metricIgnored, 1u);
    EXPECT_LE(metricIgnored, 10u);
    // Puts the measured counts into the test report, where they can be read even when the test
    // passes.
    RecordProperty("ncmd_ignored_lines", static_cast<int>(ignored));
    RecordProperty("ncmd_metric_ignored_lines", static_cast<int>(metricIgnored));
    ExternTagData d {};
    ASSERT_EQ(driver_.readTag(0, &d), 0);
    EXPECT_EQ(d.value, 7.5);
}

TEST_F(SparkplugBroker, LostConnectionMarksTagsNotTopical)
{
    start();
    ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u);
    primary_.kill();
    ASSERT_TRUE(log_->waitFor("[Session sp] connection lost", 10s));
    for (int k = 0; k < kTagCount; ++k) {
        ExternTagData d {};
        ASSERT_EQ(driver_.readTag(k, &d), 0);
        // Masked, so other bits of the quality may be set without failing the test.
        EXPECT_EQ(d.quality & 0x40, 0x40) << "tag " << k;
    }
}

TEST_F(SparkplugBroker, PrimaryHostStateGatesDataAndMovesTheNode)
{
    MosquittoBroker secondary;
    ASSERT_TRUE(secondary.isRunning());
    Watcher watchSecondary(secondary, "watcher2");
    TestClient hostOnSecondary;
    ASSERT_TRUE(hostOnSecondary.connect(secondary.uri(), "scada2"));
    // Retained, and published before the driver starts, so a node that later subscribes on the
    // secondary learns at once that the host is online there.
    ASSERT_TRUE(hostOnSecondary.publish(kState, R"({"online":true,"timestamp":1})", 1, true));

    startDriver(spConfig(brokerXml("P", primary_.port())
                        + brokerXml("S", secondary.port(), "Role=\"SECONDARY\" FailoverOf=\"P\""),
                    "PublishMode=\"1\" PrimaryHostId=\"scada\""),
        kTagCount);
    // Proves that the node is connected and listening. Without this wait, the missing birth below
    // could simply mean that it had not got that far.
    ASSERT_TRUE(log_->waitFor("[Session sp] subscribed to '" + kState + "'", 10s));
    // No host state yet: no birth, no data.
    write(0, 3);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(watch_.on(kBirth).empty());
    EXPECT_TRUE(watch_.on(kData).empty());

    ASSERT_TRUE(commander_.publish(kState, R"({"online":true,"timestamp":2})", 1, true));
    const auto births = watch_.waitOn(kBirth, 1, 5s);
    ASSERT_EQ(births.size(), 1u) << log_->text();
    EXPECT_EQ(bdSeqOf(births[0]), 0);
    write(0, 4);
    // Exactly one message: the write of 3 made before the birth must not appear as data of its
    // own.
    ASSERT_EQ(watch_.waitOn(kData, 1, 5s).size(), 1u);

    // The host goes offline: a death on the primary, a birth on the next.
    ASSERT_TRUE(commander_.publish(kState, R"({"online":false,"timestamp":3})", 1, true));
    // The primary is still running here, so unlike in the failover test the watcher on it can see
    // the death.
    const auto deaths = watch_.waitOn(kDeath, 1, 5s);
    ASSERT_EQ(deaths.size(), 1u) << log_->text();
    EXPECT_EQ(bdSeqOf(deaths[0]), 0);
    const auto moved = watchSecondary.waitOn(kBirth, 1, 15s);
    ASSERT_EQ(moved.size(), 1u) << log_->text();
    // The move is a new connection, so bdSeq goes up by one just as after a lost one.
    EXPECT_EQ(bdSeqOf(moved[0]), 1);
    write(0, 5);
    ASSERT_EQ(watchSecondary.waitOn(kData, 1, 5s).size(), 1u);
    EXPECT_EQ(watch_.on(kData).size(), 1u); // nothing more on the primary
}

} // namespace
