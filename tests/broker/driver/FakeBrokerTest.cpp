// The driver against a scripted broker that produces what a real broker
// does only by accident: a refused CONNACK, a connection dropped between a
// QoS 1 delivery and its acknowledgement, malformed packets, and
// connections that end the moment they are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "common/BuildFlavour.h"
#include "config/MqttGlobals.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

std::string tcpUri(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

class FakeBrokerDriver : public DriverFixture
{
protected:
    std::vector<ExternTagData> drain(int k)
    {
        std::vector<ExternTagData> out;
        driver_.readTagBuffer(k, out);
        return out;
    }
};

// What one connection of a script saw, kept for the test thread.
struct Seen {
    std::mutex mutex;
    std::vector<int> protocolLevels; // mutex; one per CONNECT
    std::vector<std::vector<WirePacket>> after; // mutex; packets read after the script's last send
};

TEST_F(FakeBrokerDriver, RefusedConnackIsWaitedOutThenTheSecondaryServes)
{
    Seen seen;
    FakeBroker fake([&](FakeConnection& c) {
        const std::optional<WirePacket> connect = c.handshake(5);
        std::vector<WirePacket> rest = c.drain(3s);
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.protocolLevels.push_back(connect ? mqttwire::connectProtocolLevel(*connect).value_or(-1) : -1);
        seen.after.push_back(std::move(rest));
    });
    MosquittoBroker secondary;
    ASSERT_TRUE(secondary.isRunning()) << secondary.lastError();
    startDriver("<Options><BrokerList>" + brokerXml("P", fake.port())
            + brokerXml("S", secondary.port(), "Role=\"SECONDARY\" FailoverOf=\"P\"")
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"P\" Topic=\"t\"/>"
              "</SessionList><Tags/></Options>",
        0);
    const std::string timeoutLine = "[Session s] connect timeout on " + tcpUri(fake.port()) + " \u2014 failover";
    ASSERT_TRUE(log_->waitFor("[Session s] connecting to " + tcpUri(fake.port()), 5s));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(log_->waitFor("[Session s] connect failed rc=5", 5s));
    EXPECT_EQ(log_->count(timeoutLine), 0u) << "the refusal alone must not fail over";
    ASSERT_TRUE(log_->waitFor(timeoutLine, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9500ms) << "failed over before the connect wait ended";
    const int fakeConnections = fake.connections();
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 8s));

    const std::string log = log_->text();
    const size_t failed = log.find("[Session s] connect failed rc=5");
    const size_t timedOut = log.find(timeoutLine);
    const size_t toSecondary = log.find("[Session s] connecting to " + tcpUri(secondary.port()));
    const size_t connected = log.find("[Session s] connected to broker");
    EXPECT_LT(failed, timedOut);
    EXPECT_LT(timedOut, toSecondary);
    EXPECT_LT(toSecondary, connected);
    EXPECT_EQ(log_->count("[Session s] connected to broker"), 1u);
    EXPECT_EQ(g_sessions[0].connectCount.load(), 1u);

    // The refused client is gone: nothing comes back to the primary.
    stopDriver();
    EXPECT_EQ(fake.connections(), fakeConnections);
    fake.stop();
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Every CONNECT asks for 3.1.1: a refusal that is not about the protocol
    // version is never retried as 3.1.
    // (-1: a socket closed before any CONNECT.)
    ASSERT_GE(seen.protocolLevels.size(), 1u);
    EXPECT_EQ(seen.protocolLevels[0], 4);
    for (int level : seen.protocolLevels)
        EXPECT_NE(level, 3);
    for (size_t i = 0; i < seen.after.size(); ++i)
        EXPECT_TRUE(seen.after[i].empty()) << "connection " << i + 1 << " sent more after the refusal";
    RecordProperty("fake_connections", fakeConnections);
    std::string levels;
    for (int l : seen.protocolLevels)
        levels += std::to_string(l) + " ";
    RecordProperty("protocol_levels", levels);
    RecordProperty("connect_failed_lines", static_cast<int>(log_->count("[Session s] connect failed rc=5")));
}

// MQTT delivers QoS 1 at least once: a broker that lost the connection
// before it saw the PUBACK sends the message again, DUP set, on the next
// connection. The driver keeps no record of packet identifiers, so the
// second copy is decoded and queued like a new value: the host sees it twice.
TEST_F(FakeBrokerDriver, QosOneRedeliveryAfterALostConnectionIsQueuedTwice)
{
    std::mutex mutex;
    std::vector<std::vector<WirePacket>> received; // mutex; what each MQTT connection read, in CONNECT order
    FakeBroker fake([&](FakeConnection& c) {
        // The library's own reconnect attempt after a loss opens a socket
        // that the driver's teardown closes before any CONNECT: not counted.
        if (!c.handshake(0))
            return;
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.emplace_back();
            n = received.size();
        }
        const bool first = n == 1;
        if (n <= 2) {
            if (const std::optional<WirePacket> sub = c.readUntil(kSubscribe, 5s)) {
                c.send(mqttwire::suback(mqttwire::packetId(*sub).value_or(0), { 1 }));
                c.send(mqttwire::publish(1, 7, !first, "in/s", "{\"v\":1}"));
                // The first connection ends here, without waiting for the
                // acknowledgement; what the client sends before it sees the
                // end is read all the same.
                if (first)
                    c.shutdownWrite();
            }
        }
        c.drain(first ? 3s : 30s);
        std::lock_guard<std::mutex> lock(mutex);
        received[n - 1] = c.received();
    });
    startDriver("<Options><BrokerList>" + brokerXml("P", fake.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" "
              "QoS=\"1\"/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags></Options>",
        1);
    ASSERT_TRUE(waitUntil([] { return g_sessions[0].receiveCount.load() >= 2; }, 15s))
        << "messages seen: " << g_sessions[0].receiveCount.load();
    // A message is counted before it is decoded; the decode takes
    // microseconds, and an empty queue would read as one entry, so give it
    // time rather than polling the queue.
    std::this_thread::sleep_for(300ms);
    const std::vector<ExternTagData> queued = drain(0);
    ASSERT_EQ(queued.size(), 2u);
    for (const ExternTagData& d : queued) {
        EXPECT_EQ(d.value, 1);
        EXPECT_EQ(d.quality, 0);
    }
    EXPECT_EQ(log_->count("[Session s] connection lost: "), 1u);
    EXPECT_EQ(log_->count("[Session s] connected to broker"), 2u);
    EXPECT_EQ(log_->count("failover"), 0u);

    stopDriver();
    fake.stop();
    std::lock_guard<std::mutex> lock(mutex);
    RecordProperty("sockets_accepted", fake.connections());
    ASSERT_EQ(received.size(), 2u);
    for (size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        std::vector<int> types;
        std::vector<uint16_t> acked;
        for (const WirePacket& p : received[i]) {
            types.push_back(p.type());
            if (p.type() == kPuback)
                acked.push_back(mqttwire::packetId(p).value_or(0));
        }
        // The client library acknowledges a QoS 1 message as it reads it,
        // before it hands it to the driver: even the connection that was
        // ended at once saw the PUBACK.
        EXPECT_EQ(acked, std::vector<uint16_t> { 7 });
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types[0], kConnect);
        EXPECT_EQ(types[1], kSubscribe);
    }
    // Only the driver's stop ends the second connection gracefully.
    EXPECT_EQ(received[1].back().type(), kDisconnect);
}

// ---- One malformed or unexpected packet on an established connection ----

// What the client library makes of the packet, as the broker and the
// driver's tags see it.
enum class Outcome {
    Closes, // the client sends DISCONNECT and closes at once
    Stalls, // the client waits for bytes that never come: nothing after it is delivered
    Skipped, // dropped; the next packet is delivered
    Delivered, // passed to the driver like a valid message, then the next one too
};

struct PacketCase {
    const char* name;
    std::string bytes;
    Outcome outcome;
    int reply = 0; // the packet type the client answers with, 0 for none
    double value = 0; // Delivered: the value decoded from the packet itself
};

std::vector<PacketCase> packetCases()
{
    using namespace mqttwire;
    const std::string t = lengthPrefixed("f/x");
    return {
        { "valid QoS 0", publish(0, 0, false, "f/x", "{\"v\":1}"), Outcome::Delivered, 0, 1 },
        { "five remaining-length bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6) + std::string(10, 'a'),
            Outcome::Closes },
        { "topic length past the end", frame(0x30, uint16(500) + "f/x{\"v\":3}"), Outcome::Closes },
        { "too short for its topic", frame(0x30, std::string(1, '\0')), Outcome::Closes },
        { "QoS 1 without packet id", frame(0x32, t), Outcome::Closes },
        { "second CONNACK", connack(0), Outcome::Closes },
        { "late CONNACK refusal", connack(5), Outcome::Closes },
        { "short CONNACK", frame(0x20, std::string(1, '\0')), Outcome::Closes },
        { "empty SUBACK", frame(0x90, ""), Outcome::Closes },
        { "remaining length beyond data", std::string("\x30\x64", 2) + t + "{\"v\":2}", Outcome::Stalls },
        { "largest remaining length", std::string("\x30\xFF\xFF\xFF\x7F", 5) + t + "{\"v\":8}", Outcome::Stalls },
        { "random bytes", std::string("\x7A\x13\x99\x00\xFE\x42\x42\x10\x03", 9), Outcome::Stalls },
        { "packet type 0", std::string("\x00\x03\x01\x02\x03", 5), Outcome::Skipped },
        { "packet type 15", std::string("\xF0\x00", 2), Outcome::Skipped },
        { "QoS 3", frame(0x36, t + uint16(9) + "{\"v\":5}"), Outcome::Skipped },
        { "PINGREQ to the client", frame(kPingreq << 4, ""), Outcome::Skipped },
        { "DISCONNECT to the client", frame(kDisconnect << 4, ""), Outcome::Skipped },
        { "SUBSCRIBE to the client", frame(0x82, uint16(5) + lengthPrefixed("a") + "\x01"), Outcome::Skipped },
        { "CONNECT to the client",
            frame(0x10, lengthPrefixed("MQTT") + std::string("\x04\x02\x00\x3C", 4) + lengthPrefixed("x")),
            Outcome::Skipped },
        { "SUBACK of an unknown id", suback(4242, { 1 }), Outcome::Skipped },
        { "PUBACK of an unknown id", puback(78), Outcome::Skipped },
        { "PUBACK with extra bytes", frame(0x40, uint16(1) + "zz"), Outcome::Skipped },
        { "PINGRESP with flags", frame(0xD3, ""), Outcome::Skipped },
        { "PUBREL of an unknown id", frame(0x62, uint16(77)), Outcome::Skipped, kPubcomp },
        { "QoS 2 never released", publish(2, 11, false, "f/x", "{\"v\":10}"), Outcome::Skipped, kPubrec },
        { "invalid UTF-8 topic", publish(0, 0, false, "\xC3\x28", "{\"v\":4}"), Outcome::Delivered, 0, 4 },
        { "empty topic", publish(0, 0, false, "", "{\"v\":7}"), Outcome::Delivered, 0, 7 },
        { "NUL inside the topic", publish(0, 0, false, std::string("f/\0x", 4), "{\"v\":9}"), Outcome::Delivered, 0,
            9 },
        { "wildcard topic", publish(0, 0, false, "f/#", "{\"v\":12}"), Outcome::Delivered, 0, 12 },
        { "DUP on QoS 0", frame(0x38, t + "{\"v\":11}"), Outcome::Delivered, 0, 11 },
        { "QoS 1 packet id 0", publish(1, 0, false, "f/x", "{\"v\":6}"), Outcome::Delivered, kPuback, 6 },
    };
}

// What the first connection of one case's session showed.
struct CaseResult {
    bool done = false;
    bool clientClosed = false;
    std::vector<int> replies; // packet types the client sent after the case's packet
};

// Sends the case's packet and then a valid message {"v":1000}, watches the
// client for a while and ends the connection. Later connections of the
// session get nothing.
void runPacketCase(FakeConnection& c, const PacketCase& pc, CaseResult& result)
{
    const std::optional<WirePacket> sub = c.readUntil(kSubscribe, 5s);
    if (!sub)
        return;
    c.send(mqttwire::suback(mqttwire::packetId(*sub).value_or(0), { 2 }));
    c.send(pc.bytes);
    c.send(mqttwire::publish(0, 0, false, "f/x", "{\"v\":1000}"));
    for (const WirePacket& p : c.drain(2500ms))
        result.replies.push_back(p.type());
    result.clientClosed = c.peerClosed();
    result.done = true;
}

// Values the session's tag queued (quality 0), in arrival order.
std::vector<double> queuedValues(MQTT_Driver& driver, int k)
{
    std::vector<ExternTagData> entries;
    driver.readTagBuffer(k, entries);
    std::vector<double> values;
    for (const ExternTagData& d : entries)
        if (d.quality == 0)
            values.push_back(d.value);
    return values;
}

TEST_F(FakeBrokerDriver, EachMalformedPacketIsDroppedOrEndsTheConnection)
{
    const std::vector<PacketCase> cases = packetCases();
    std::mutex mutex;
    std::vector<CaseResult> results(cases.size()); // mutex
    std::vector<int> connects(cases.size()); // mutex
    FakeBroker fake([&](FakeConnection& c) {
        if (!c.handshake(0))
            return;
        const size_t k = static_cast<size_t>(std::atoi(c.clientId().c_str() + 1));
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = k < cases.size() && connects[k]++ == 0;
        }
        if (!first) {
            c.drain(30s);
            return;
        }
        CaseResult r;
        runPacketCase(c, cases[k], r);
        std::lock_guard<std::mutex> lock(mutex);
        results[k] = r;
    });
    std::string sessions;
    std::string tags;
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::string name = "c" + std::to_string(k);
        sessions += "<Session Name=\"" + name + "\" Broker=\"B\" Topic=\"f/x\" QoS=\"2\"/>";
        tags += "<Tag Name=\"" + name + "\" Session=\"" + name + "\" JSONPath=\"v\"/>";
    }
    startDriver("<Options><BrokerList>" + brokerXml("B", fake.port()) + "</BrokerList><SessionList>" + sessions
            + "</SessionList><Tags>" + tags + "</Tags></Options>",
        static_cast<int>(cases.size()));
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::all_of(results.begin(), results.end(), [](const CaseResult& r) { return r.done; });
        },
        20s));
    // Every end of a connection, the client's or the broker's, is a logged loss.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (size_t k = 0; k < cases.size(); ++k)
                if (g_sessions[k].lostCount.load() == 0)
                    return false;
            return true;
        },
        10s));

    std::lock_guard<std::mutex> lock(mutex);
    for (size_t k = 0; k < cases.size(); ++k) {
        const PacketCase& pc = cases[k];
        const CaseResult& r = results[k];
        SCOPED_TRACE(pc.name);
        const bool closes = pc.outcome == Outcome::Closes;
        EXPECT_EQ(r.clientClosed, closes);
        const std::vector<int> replies = closes ? std::vector<int> { kDisconnect }
                                                : (pc.reply ? std::vector<int> { pc.reply } : std::vector<int> {});
        EXPECT_EQ(r.replies, replies);
        std::vector<double> values;
        if (pc.outcome == Outcome::Delivered)
            values.push_back(pc.value);
        if (pc.outcome == Outcome::Delivered || pc.outcome == Outcome::Skipped)
            values.push_back(1000);
        EXPECT_EQ(queuedValues(driver_, static_cast<int>(k)), values);
        EXPECT_EQ(g_sessions[k].receiveCount.load(), values.size());
        EXPECT_GE(log_->count("[Session c" + std::to_string(k) + "] connection lost: "), 1u);
    }
}

// ---- Mutated packets after an accepted connection ----

// "[Session NAME] connected to broker" lines that come after the session's
// "disconnected, cleaning up" and before its next "connecting to": reports
// of a connection of a client the session thread is already destroying.
// The session's lines starting with `report` that the log shows between its
// "disconnected, cleaning up" and its next attempt: reports about a client
// the session was already dropping.
std::vector<std::string> reportsDuringTeardown(const std::string& log, const std::string& report)
{
    std::vector<std::string> found;
    std::map<std::string, bool> tearingDown;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(begin, end - begin);
        begin = end + 1;
        const size_t open = line.find("[Session ");
        const size_t close = open == std::string::npos ? open : line.find("] ", open);
        if (close == std::string::npos)
            continue;
        const std::string name = line.substr(open + 9, close - open - 9);
        const std::string what = line.substr(close + 2);
        if (what.rfind("disconnected, cleaning up", 0) == 0)
            tearingDown[name] = true;
        else if (what.rfind("connecting to ", 0) == 0)
            tearingDown[name] = false;
        else if (what.rfind(report, 0) == 0 && tearingDown[name])
            found.push_back(line);
    }
    return found;
}

std::vector<std::string> connectionsReportedDuringTeardown(const std::string& log)
{
    return reportsDuringTeardown(log, "connected to broker");
}

constexpr int kTargetConnections
    = testcommon::kThreadSanitizer ? 1200 : 2000; // the thread checker slows every call down
constexpr int kSessions = 60;
constexpr auto kFuzzBound = 75s;

enum Mutation : int {
    kBadRemainingLength, // a fifth length byte
    kLengthBeyondData, // more bytes announced than ever come
    kTruncated, // a valid packet cut short
    kUnknownType, // packet types 0 and 15
    kOversizeTopicLength, // topic length past the end of the packet
    kInvalidUtf8Topic,
    kQosThree,
    kRandomBytes,
    kUnexpectedType, // packets a broker never sends, or sends only when asked
    kOddPayload, // valid framing, payloads that stress the decoders
    kHugeRemainingLength, // the largest length the encoding allows, little data
    kOddTopic, // empty, wildcard and NUL-carrying topics, packet id 0
    kMutationKinds
};

const char* const kMutationNames[kMutationKinds] = { "bad remaining length", "length beyond data", "truncated",
    "unknown type", "oversize topic length", "invalid UTF-8 topic", "QoS 3", "random bytes", "unexpected type",
    "odd payload", "huge remaining length", "odd topic" };

// Random but reproducible bytes for one connection: the test's seed and the
// connection's number fix everything it sends.
class Mutator
{
public:
    Mutator(uint64_t seed, int connection)
        : rng_(seed ^ (0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(connection)))
    {
    }

    int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    uint16_t id() { return static_cast<uint16_t>(rng_()); }

    std::string bytes(size_t n)
    {
        std::string out(n, '\0');
        for (char& ch : out)
            ch = static_cast<char>(rng_());
        return out;
    }

    std::string validPublish(const std::string& topic)
    {
        const int qos = below(3);
        return mqttwire::publish(qos, static_cast<uint16_t>(1 + below(65535)), below(2) == 1, topic, payload());
    }

    std::string payload()
    {
        static const std::vector<std::string> shapes
            = { "{\"v\":1,\"a\":{\"b\":2}}", "{\"v\":", "{\"a\":{\"b\":{\"b\":{\"b\":", "-", "e", "1e999999", "nan",
                  "{\"v\":\"\\u0000\"}", "{\"a\":[{\"b\":1}],\"v\":-0}", "", "12.5", "{\"v\":1}\0{\"v\":2}",
                  "{\"v\":{\"v\":{\"v\":{}}}}", "\xEF\xBB\xBF{\"v\":3}", "{\"v\":0x1F}", "{\"v\" : 1 , \"v\":2}" };
        switch (below(5)) {
        case 0:
            return bytes(static_cast<size_t>(below(64)));
        case 1:
            return std::string(static_cast<size_t>(1 + below(20000)), "{[\"0:"[below(5)]);
        case 2:
            return "{\"v\":" + std::string(static_cast<size_t>(1 + below(5000)), '9') + "}";
        default:
            return shapes[static_cast<size_t>(below(static_cast<int>(shapes.size())))];
        }
    }

    std::string make(int kind, const std::string& topic)
    {
        switch (kind) {
        case kBadRemainingLength:
            return std::string(1, static_cast<char>(0x30 | below(16))) + "\xFF\xFF\xFF\xFF\x01" + bytes(8);
        case kLengthBeyondData: {
            const std::string p = validPublish(topic);
            return std::string(1, p[0]) + mqttwire::remainingLength(p.size() + 1 + static_cast<size_t>(below(500)))
                + p.substr(1 + mqttwire::remainingLength(p.size()).size());
        }
        case kTruncated: {
            const std::string p = validPublish(topic);
            return p.substr(0, static_cast<size_t>(1 + below(static_cast<int>(p.size()))));
        }
        case kUnknownType:
            return mqttwire::frame(
                static_cast<uint8_t>((below(2) ? 0xF0 : 0x00) | below(16)), bytes(static_cast<size_t>(below(40))));
        case kOversizeTopicLength:
            return mqttwire::frame(0x30 | static_cast<uint8_t>(below(3) << 1),
                mqttwire::uint16(static_cast<uint16_t>(100 + below(65000))) + topic + "{\"v\":1}");
        case kInvalidUtf8Topic: {
            static const char* const bad[]
                = { "\xC3\x28", "\xFF\xFE", "\xED\xA0\x80", "f/\xC0\xAF", "\xF8\x88\x80\x80\x80" };
            return mqttwire::publish(below(2), 3, false, std::string(bad[below(5)]) + topic, "{\"v\":4}");
        }
        case kQosThree:
            return mqttwire::frame(0x36 | static_cast<uint8_t>(below(2) << 3),
                mqttwire::lengthPrefixed(topic) + mqttwire::uint16(id()) + "{\"v\":5}");
        case kRandomBytes:
            return bytes(static_cast<size_t>(1 + below(96)));
        case kUnexpectedType:
            return unexpected();
        case kOddPayload:
            return validPublish(topic);
        case kHugeRemainingLength:
            return std::string("\x30\xFF\xFF\xFF\x7F", 5) + mqttwire::lengthPrefixed(topic) + bytes(16);
        default:
            return oddTopic(topic);
        }
    }

private:
    std::string unexpected()
    {
        switch (below(8)) {
        case 0:
            return mqttwire::connack(below(6));
        case 1:
            return mqttwire::frame(
                kConnect << 4, mqttwire::lengthPrefixed("MQTT") + "\x04\x02\x00\x3C" + mqttwire::lengthPrefixed("x"));
        case 2:
            return mqttwire::suback(id(), { 0x80, 3, 1 });
        case 3:
            return mqttwire::frame(static_cast<uint8_t>(kPubrel << 4 | 2), mqttwire::uint16(id()));
        case 4:
            return mqttwire::frame(kPubrec << 4, mqttwire::uint16(id()));
        case 5:
            return mqttwire::frame(kPingreq << 4, "");
        case 6:
            return mqttwire::frame(kDisconnect << 4, "");
        default:
            return mqttwire::frame(kUnsuback << 4, mqttwire::uint16(id()) + bytes(3));
        }
    }

    std::string oddTopic(const std::string& topic)
    {
        switch (below(4)) {
        case 0:
            return mqttwire::publish(0, 0, false, "", "{\"v\":6}");
        case 1:
            return mqttwire::publish(1, 0, false, topic, "{\"v\":7}");
        case 2:
            return mqttwire::publish(1, id(), false, below(2) ? "#" : "f/+/x", "{\"v\":8}");
        default:
            return mqttwire::publish(2, id(), false, topic + std::string("\0tail", 5), "{\"v\":9}");
        }
    }

    std::mt19937_64 rng_;
};

// What the mutating broker did over the whole run.
struct FuzzRecord {
    uint64_t seed = 0;
    std::atomic<int> mqttConnections { 0 };
    std::atomic<int> kinds[kMutationKinds] = {};
};

std::string topicOf(const std::string& clientId) { return "f/" + clientId; }

// Answers what a publishing session sends, rightly or wrongly, until the
// time runs out or the client goes.
void answerPublishes(FakeConnection& c, Mutator& m, std::chrono::milliseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        const std::optional<WirePacket> p = c.readPacket(left);
        if (!p)
            return;
        const int qos = (p->flags() >> 1) & 3;
        if (p->type() == kPingreq)
            c.send(mqttwire::pingresp());
        else if (p->type() == kPubrel)
            c.send(mqttwire::frame(kPubcomp << 4, p->body.substr(0, 2)));
        else if (p->type() == kPublish && qos > 0 && p->body.size() >= 2) {
            const size_t at
                = 2 + ((static_cast<unsigned char>(p->body[0]) << 8) | static_cast<unsigned char>(p->body[1]));
            const std::string id = p->body.size() >= at + 2 ? p->body.substr(at, 2) : mqttwire::uint16(m.id());
            const uint8_t header = qos == 1 ? kPuback << 4 : kPubrec << 4;
            c.send(mqttwire::frame(header, m.below(4) == 0 ? mqttwire::uint16(m.id()) : id));
        }
    }
}

void mutatedConnection(FakeConnection& c, FuzzRecord& record)
{
    if (!c.handshake(0, 3s))
        return;
    record.mqttConnections.fetch_add(1);
    Mutator m(record.seed, c.number());
    const std::string topic = topicOf(c.clientId());
    if (c.clientId().rfind("sub", 0) == 0) {
        if (const std::optional<WirePacket> sub = c.readUntil(kSubscribe, 1s))
            c.send(m.below(5) == 0 ? m.make(m.below(kMutationKinds), topic)
                                   : mqttwire::suback(mqttwire::packetId(*sub).value_or(0), { 1 }));
    }
    for (int i = 1 + m.below(3); i > 0; --i) {
        if (m.below(4) == 0) {
            c.send(m.validPublish(topic));
            continue;
        }
        const int kind = m.below(kMutationKinds);
        record.kinds[kind].fetch_add(1);
        c.send(m.make(kind, topic));
    }
    switch (m.below(3)) {
    case 0:
        return; // closed at once
    case 1:
        c.shutdownWrite();
        c.drain(300ms);
        return;
    default:
        answerPublishes(c, m, std::chrono::milliseconds(50 + m.below(600)));
    }
}

uint64_t fuzzSeed()
{
    if (const char* env = std::getenv("FAKE_BROKER_SEED"))
        return std::strtoull(env, nullptr, 0);
    return (static_cast<uint64_t>(std::random_device {}()) << 32) ^ std::random_device {}();
}

// Sessions of every inbound form and publishing sessions of every QoS, all
// on the mutating broker, reconnecting at once after each loss.
std::string fuzzConfig(int port)
{
    std::string sessions;
    std::string tags;
    for (int i = 0; i < kSessions; ++i) {
        const bool sub = i % 4 != 3;
        const std::string name = (sub ? "sub" : "pub") + std::to_string(i);
        const char* form = sub ? (i % 4 == 0 ? "JSON" : i % 4 == 1 ? "BINARY" : "RAW") : "JSON";
        sessions += "<Session Name=\"" + name + "\" Direction=\"" + (sub ? "SUB" : "PUB") + "\" Broker=\"B\" Topic=\""
            + topicOf(name) + "\" QoS=\"" + std::to_string(i % 3) + "\" PayloadType=\"" + form
            + "\" PublishMode=\"2\" PublishInterval=\"1\" MaxQueueSize=\"50\"/>";
        if (std::string(form) == "BINARY")
            tags += "<Tag Name=\"" + name + "a\" Session=\"" + name + "\" ByteOffset=\"0\" Length=\"2\"/>"
                + "<Tag Name=\"" + name + "b\" Session=\"" + name + "\" ByteOffset=\"3\" Length=\"8\"/>";
        else
            tags += "<Tag Name=\"" + name + "a\" Session=\"" + name + "\" JSONPath=\"v\"/>" + "<Tag Name=\"" + name
                + "b\" Session=\"" + name + "\" JSONPath=\"a.b\"/>";
    }
    return "<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port)
        + "\" KeepAlive=\"5\" ReconnectInterval=\"0\"/></BrokerList><SessionList>" + sessions + "</SessionList><Tags>"
        + tags + "</Tags></Options>";
}

// A stop that never returns would hang the suite: end the process with the
// reason instead.
void stopOrDie(MQTT_Driver& driver, const LogCapture& log, std::chrono::seconds bound)
{
    std::atomic<bool> done { false };
    std::thread stopper([&] {
        driver.stop();
        done.store(true);
    });
    if (!waitUntil([&] { return done.load(); }, bound)) {
        const std::string text = log.text();
        std::fprintf(stdout, "stop() has not returned after %llds; last log lines:\n%s\n",
            static_cast<long long>(bound.count()), text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        std::fflush(stdout);
        std::abort();
    }
    stopper.join();
}

uint64_t sum(std::atomic<uint64_t> MqttSessionInfo::*counter)
{
    uint64_t n = 0;
    for (int i = 0; i < kSessions; ++i)
        n += (g_sessions[i].*counter).load();
    return n;
}

TEST_F(FakeBrokerDriver, MutatedPacketsAfterConnackNeverStopTheSessions)
{
    FuzzRecord record;
    record.seed = fuzzSeed();
    SCOPED_TRACE("FAKE_BROKER_SEED=" + std::to_string(record.seed));
    RecordProperty("seed", std::to_string(record.seed));
    FakeBroker fake([&](FakeConnection& c) { mutatedConnection(c, record); });
    startDriver(fuzzConfig(fake.port()), 2 * kSessions);

    const bool reached = waitUntil([&] { return record.mqttConnections.load() >= kTargetConnections; }, kFuzzBound);
    EXPECT_TRUE(reached) << record.mqttConnections.load() << " connections of " << kTargetConnections;
    stopOrDie(driver_, *log_, 20s);
    // Connections still in the listen backlog at the stop are accepted late
    // (slowly under an emulator): wait until a second passes without one.
    int settled = fake.connections();
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(1s);
        const int now = fake.connections();
        if (now == settled)
            break;
        settled = now;
    }
    const int afterStop = fake.connections();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fake.connections(), afterStop) << "a client outlived the driver's stop";
    fake.stop();

    for (int k = 0; k < kMutationKinds; ++k)
        EXPECT_GT(record.kinds[k].load(), 0) << "never sent: " << kMutationNames[k];
    EXPECT_GT(fake.packetsSeen(kPublish), 0u) << "the publishing sessions never published";
    for (int i = 0; i < kSessions; ++i)
        EXPECT_GE(g_sessions[i].connectCount.load(), 2u) << g_sessions[i].name << " stopped reconnecting";
    EXPECT_EQ(log_->count("[SessionThread] stopped '"), static_cast<size_t>(kSessions));
    // Every connection but the one open at the stop ended in a logged loss,
    // apart from those reported while the session was already dropping the
    // client (see ConnectionTheLibraryMakesDuringTeardownIsNotReported).
    const uint64_t connects = sum(&MqttSessionInfo::connectCount);
    const uint64_t lost = sum(&MqttSessionInfo::lostCount);
    const std::string text = log_->text();
    const size_t late = connectionsReportedDuringTeardown(text).size();
    // A loss of a connection whose report was ignored during teardown is
    // still counted; it is one of these.
    const size_t lateLost = reportsDuringTeardown(text, "connection lost: ").size();
    EXPECT_LE(lost, connects + lateLost);
    EXPECT_GE(lost + late + kSessions, connects);
    EXPECT_EQ(log_->count("] connection lost: "), lost);
    RecordProperty("mqtt_connections", record.mqttConnections.load());
    RecordProperty("sockets", afterStop);
    RecordProperty("driver_connects", static_cast<int>(connects));
    RecordProperty("driver_losses", static_cast<int>(lost));
    RecordProperty("late_reports", static_cast<int>(late));
    RecordProperty("messages", static_cast<int>(sum(&MqttSessionInfo::receiveCount)));

    // The process still works: a fresh start serves a real broker.
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    TestClient feeder;
    ASSERT_TRUE(feeder.connect(broker.uri(), "feeder")) << feeder.lastError();
    ASSERT_TRUE(feeder.publish("in/s", "{\"v\":42}", 1, true)) << feeder.lastError();
    startDriver("<Options><BrokerList>" + brokerXml("B", broker.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Broker=\"B\" Topic=\"in/s\"/></SessionList>"
              "<Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags></Options>",
        1);
    EXPECT_TRUE(waitUntil([&] { return queuedValues(driver_, 0) == std::vector<double> { 42 }; }, 10s));
}

// ---- A connection the library makes while the session drops its client ----

// The library reconnects on its own the moment a connection drops; when its
// CONNACK arrives after the session thread has begun to tear the client
// down, the session must not count or log that connection, nor subscribe
// on the handle it has already cleared.
TEST_F(FakeBrokerDriver, ConnectionTheLibraryMakesDuringTeardownIsNotReported)
{
    std::atomic<int> mqttConnections { 0 };
    FakeBroker fake([&](FakeConnection& c) {
        std::optional<WirePacket> connect = c.readPacket(3s);
        if (!connect || connect->type() != kConnect)
            return;
        c.send(mqttwire::connack(0));
        mqttConnections.fetch_add(1);
        if (const std::optional<WirePacket> sub = c.readUntil(kSubscribe, 1s))
            c.send(mqttwire::suback(mqttwire::packetId(*sub).value_or(0), { 1 }));
    });
    std::string sessions;
    for (int i = 0; i < 40; ++i)
        sessions += "<Session Name=\"t" + std::to_string(i) + "\" Broker=\"B\" Topic=\"t/" + std::to_string(i) + "\"/>";
    startDriver("<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(fake.port())
            + "\" ReconnectInterval=\"0\"/></BrokerList><SessionList>" + sessions + "</SessionList><Tags/></Options>",
        0);
    // Each session asks for 3.1.1 only, so the library adds no 3.1 attempts
    // of its own to the count: the driver's attempts alone reach the target.
    EXPECT_TRUE(waitUntil([&] { return mqttConnections.load() >= kTargetConnections; }, 75s));
    stopOrDie(driver_, *log_, 20s);

    const std::string log = log_->text();
    const std::vector<std::string> late = connectionsReportedDuringTeardown(log);
    EXPECT_TRUE(late.empty()) << late.size() << " connections reported after teardown began, e.g.\n"
                              << (late.empty() ? "" : late[0]);
    EXPECT_EQ(log_->count("] subscribe('t/"), 0u);
    RecordProperty("mqtt_connections", mqttConnections.load());
    RecordProperty("late_reports", static_cast<int>(late.size()));
    RecordProperty("cleanups", static_cast<int>(log_->count("disconnected, cleaning up")));
    RecordProperty("reports", static_cast<int>(log_->count("connected to broker")));
}

} // namespace
