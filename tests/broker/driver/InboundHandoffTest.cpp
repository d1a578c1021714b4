// Subscribing sessions decode on their own threads: the client library's
// receive thread hands each message over through a bounded queue per
// session and waits when the queue is full. What must hold whatever the
// threads do: every session's values in the order they were published, none
// lost, the not-topical mark of a lost connection after the values that
// arrived before it, and a stop that still decodes what was queued.
//
// The sessions decode 1,000 tags of a 20 KB payload, slowly enough that a
// burst from mosquitto_pub fills their queues.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

constexpr int kKeys = 1000;

// One message: every key carries the sequence number, so each tag's queue
// must read 1, 2, 3, ... whichever tag is looked at.
std::string payloadOf(long seq)
{
    std::string p = "{";
    for (int k = 0; k < kKeys; ++k)
        p += "\"k" + std::to_string(k) + "\":" + std::to_string(seq) + ",";
    p += "\"v\":" + std::to_string(seq) + "}";
    return p;
}

// Sessions s0..s<n-1>, each on in/<i>, each with the tags k0..k999 and v
// (the last, index kKeys), queues unbounded.
// A lost connection is retried only after a minute: within a test the
// not-topical mark comes from the loss alone, never from a failed retry.
std::string config(int port, int sessions, int qos)
{
    std::string xml = "<Options><BrokerList><Broker Name=\"P\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port)
        + "\" ReconnectInterval=\"60\"/></BrokerList><SessionList>";
    for (int i = 0; i < sessions; ++i)
        xml += "<Session Name=\"s" + std::to_string(i) + "\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/"
            + std::to_string(i) + "\" QoS=\"" + std::to_string(qos) + "\"/>";
    xml += "</SessionList><Tags>";
    for (int i = 0; i < sessions; ++i) {
        for (int k = 0; k < kKeys; ++k)
            xml += "<Tag Session=\"s" + std::to_string(i) + "\" JSONPath=\"k" + std::to_string(k) + "\"/>";
        xml += "<Tag Session=\"s" + std::to_string(i) + "\" JSONPath=\"v\"/>";
    }
    return xml + "</Tags></Options>";
}

int tagOf(int session, int key) { return session * (kKeys + 1) + key; }

class InboundHandoff : public DriverFixture
{
protected:
    // Writes messages first..last, one per line, for mosquitto_pub -l.
    std::string burstFile(long first, long last)
    {
        std::string lines;
        for (long seq = first; seq <= last; ++seq)
            lines += payloadOf(seq) + "\n";
        const std::string path = configDir_.file("burst-" + std::to_string(first) + ".txt");
        writeTextFile(path, lines);
        return path;
    }

    // Publishes the file's lines on the topic from a process of its own (a
    // client in this process would share the library's receive thread).
    pid_t startBurst(const MosquittoBroker& broker, const std::string& topic, const std::string& file, int qos)
    {
        return spawnProcess({ "sh", "-c",
                                "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t " + topic
                                    + " -q " + std::to_string(qos) + " -l < " + file },
            configDir_.file("pub-" + topic.substr(3) + ".log"));
    }

    // One session s0 at `qos` and a burst of 800 messages on in/0, returned
    // once at least 20 of them wait for decoding; `pub` is the publisher.
    void startBacklog(const MosquittoBroker& broker, int qos, pid_t& pub)
    {
        startDriver(config(broker.port(), 1, qos), kKeys + 1);
        ASSERT_TRUE(log_->waitFor("[Session s0] subscribed to", 10s)) << log_->text();
        pub = startBurst(broker, "in/0", burstFile(100, 899), qos);
        ASSERT_TRUE(waitUntil([] { return arrived(0) - decoded(0) >= 20; }, 20s))
            << "arrived " << arrived(0) << ", decoded " << decoded(0);
    }

    // Messages the session has received whole, from its byte count.
    static long arrived(int session) { return static_cast<long>(g_sessions[session].counters.bytesIn.load()) / kSize; }
    static long decoded(int session) { return static_cast<long>(g_sessions[session].receiveCount.load()); }

    static inline const long kSize = static_cast<long>(payloadOf(100).size());
};

TEST_F(InboundHandoff, EverySessionGetsItsValuesInOrderWhileItsQueueIsFull)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    constexpr int kSessions = 3;
    constexpr long kMessages = 400; // 100..499: every payload is kSize bytes
    startDriver(config(broker.port(), kSessions, 1), kSessions * (kKeys + 1));
    ASSERT_TRUE(log_->waitFor("subscribed to", 10s, kSessions)) << log_->text();

    const std::string file = burstFile(100, 100 + kMessages - 1);
    std::vector<pid_t> pubs;
    for (int i = 0; i < kSessions; ++i)
        pubs.push_back(startBurst(broker, "in/" + std::to_string(i), file, 1));
    // How far arrivals ran ahead of decoding: the queues' fill (64 at most,
    // plus the message being decoded), a figure of the run.
    long ahead = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            bool all = true;
            for (int i = 0; i < kSessions; ++i) {
                ahead = std::max(ahead, arrived(i) - decoded(i));
                all = all && decoded(i) >= kMessages;
            }
            return all;
        },
        60s))
        << "decoded " << decoded(0) << "/" << decoded(1) << "/" << decoded(2);

    for (pid_t p : pubs)
        EXPECT_TRUE(waitForExit(p, 10s)) << "mosquitto_pub did not finish";
    std::printf("hand-off: arrivals ran up to %ld messages ahead of decoding\n", ahead);
    RecordProperty("most_ahead", static_cast<int>(ahead));
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        EXPECT_EQ(decoded(i), kMessages);
        for (int key : { 0, kKeys / 2, kKeys }) {
            std::vector<ExternTagData> queue;
            ASSERT_EQ(driver_.readTagBuffer(tagOf(i, key), queue), kMessages);
            for (long n = 0; n < kMessages; ++n) {
                ASSERT_EQ(queue[static_cast<size_t>(n)].value, 100 + n) << "key " << key << " entry " << n;
                ASSERT_EQ(queue[static_cast<size_t>(n)].quality, 0);
                if (n > 0) { // the arrival time, never the time of a later decode
                    ASSERT_LE(queue[static_cast<size_t>(n - 1)].timestamp, queue[static_cast<size_t>(n)].timestamp);
                }
            }
        }
    }
}

// The loss is reported on the receive thread while values that arrived
// before it still wait in the queue: the mark must come after them, or the
// tags would read fresh although the connection is gone.
TEST_F(InboundHandoff, ALostConnectionMarksTheTagsAfterTheValuesThatArrivedBeforeIt)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    pid_t pub = -1;
    ASSERT_NO_FATAL_FAILURE(startBacklog(broker, 0, pub));
    broker.kill();
    ::kill(pub, SIGTERM);
    waitForExit(pub, 10s);
    ASSERT_TRUE(log_->waitFor("[Session s0] connection lost", 10s)) << log_->text();
    const long before = arrived(0);
    ASSERT_TRUE(waitUntil([&] { return decoded(0) >= before; }, 30s))
        << "arrived " << before << ", decoded " << decoded(0);
    EXPECT_EQ(decoded(0), before) << "every message that arrived is decoded";
    for (int key : { 0, kKeys }) {
        ExternTagData d {};
        ASSERT_EQ(driver_.readTag(key, &d), 0);
        EXPECT_NE(d.quality & 0x40, 0) << "key " << key << ": quality " << static_cast<int>(d.quality);
        EXPECT_EQ(d.value, 100 + before - 1) << "key " << key;
    }
}

// Queued messages were acknowledged when they were queued: a stop decodes
// them before the client goes. Only the message being decoded when the stop
// comes may be cut short, with the one the receive thread holds while it
// waits for room, and those arriving while the client is torn down.
TEST_F(InboundHandoff, AStopDecodesWhatWasQueued)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    pid_t pub = -1;
    ASSERT_NO_FATAL_FAILURE(startBacklog(broker, 1, pub));
    const long queuedAtStop = arrived(0);
    stopDriver();
    ::kill(pub, SIGTERM);
    waitForExit(pub, 10s);
    std::vector<ExternTagData> queue;
    ASSERT_GE(driver_.readTagBuffer(kKeys, queue), 0);
    std::vector<bool> seen(900, false);
    for (const ExternTagData& d : queue)
        if (d.value >= 100 && d.value < 900)
            seen[static_cast<size_t>(d.value)] = true;
    long missing = 0;
    for (long v = 100; v < 100 + queuedAtStop; ++v)
        missing += seen[static_cast<size_t>(v)] ? 0 : 1;
    EXPECT_LE(missing, 2) << "of the " << queuedAtStop << " messages that had arrived when the stop began";
}

} // namespace
