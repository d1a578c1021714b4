// What a hostile configuration or publisher can do to a running driver,
// each with the smallest input that shows it: paths that block whoever
// opens them, a key that asks for a pass phrase, a large message being
// decoded while the host stops the driver, and clients that fail at once
// with no reconnect wait.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"
#include "support/TestCerts.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// How long a stop may take: the session's teardown bound with room for a
// loaded machine.
constexpr auto kStopBound = 2500ms;
// Past this a stop is taken to hang: the process ends, since a thread stuck
// in the kernel can be neither joined nor cancelled.
constexpr auto kStopWatchdog = 15s;

class HardeningBroker : public DriverFixture
{
protected:
    // stop() on a thread of its own, watched.
    Clock::duration watchedStop()
    {
        const auto begin = Clock::now();
        std::packaged_task<void()> task([this] { stopDriver(); });
        std::future<void> done = task.get_future();
        std::thread stopper(std::move(task));
        if (done.wait_for(kStopWatchdog) != std::future_status::ready) {
            std::printf("stop() still blocked after %lld s; driver log:\n%s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopWatchdog).count()),
                log_->text().c_str());
            ADD_FAILURE() << "stop() hangs";
            std::fflush(stdout); // not every stream: a library thread may hold stdin's lock
            std::fflush(stderr);
            std::_Exit(1);
        }
        stopper.join();
        return Clock::now() - begin;
    }

    std::string fifo(const std::string& name)
    {
        const std::string path = configDir_.file(name);
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    }
};

// Printed as "HARDENING name=value" (the test command collects these lines)
// and kept as a property of the test.
void figure(const std::string& name, double value)
{
    std::printf("HARDENING %s=%g\n", name.c_str(), value);
    std::fflush(stdout);
    testing::Test::RecordProperty(name, std::to_string(value));
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string session(const std::string& attrs)
{
    return "<SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" " + attrs
        + "/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags>";
}

// ---------------------------------------------------------------------------
// A configuration path that is a FIFO would block the initialisation thread
// in fopen, and stop() joins that thread: it is refused without a blocking
// open.

TEST_F(HardeningBroker, StopReturnsWhenTheConfigurationIsAFifo)
{
    const std::string path = fifo("driver.xml");
    driver_.start(path);
    ASSERT_TRUE(log_->waitFor("Config file = " + path, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(ms(watchedStop()), ms(kStopBound));
    EXPECT_EQ(log_->count("Config file '" + path + "' is not a regular file"), 1u);
    unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// A CaCert that is a FIFO would block a library thread in its open, holding
// the library's lock, and the teardown of the attempt would wait for it for
// ever. Each TLS path goes to the library only when it is a regular file;
// otherwise the attempt fails with an error naming the file.

TEST_F(HardeningBroker, StopReturnsWhenATlsPathIsAFifo)
{
    MosquittoBroker broker; // a plain listener: the TCP connection is made, then the CA file is read
    for (const char* attr : { "CaCert", "ClientCert", "ClientKey" }) {
        SCOPED_TRACE(attr);
        const std::string path = fifo(std::string(attr) + ".pem");
        const std::string brokers = "<BrokerList>"
            + brokerXml("P", broker.port(), "TLSEnable=\"1\" " + std::string(attr) + "=\"" + path + "\"")
            + "</BrokerList>";
        log_.reset(); // the last capture gives standard error back first
        log_ = std::make_unique<LogCapture>();
        startDriver("<Options>" + brokers + session("") + "</Options>", 1);
        ASSERT_TRUE(log_->waitFor("[Session s] ", 5s));
        std::this_thread::sleep_for(1500ms);
        EXPECT_LE(ms(watchedStop()), ms(kStopBound));
        EXPECT_GE(log_->count(std::string(attr) + " '" + path + "' is not a regular file"), 1u);
        EXPECT_EQ(log_->count("[Session s] connected to broker"), 0u);
        unlink(path.c_str());
    }
}

// ---------------------------------------------------------------------------
// Given no pass phrase, the TLS library asks for an encrypted ClientKey's on
// the host's terminal (here: a standard input nobody writes to) from a
// library thread, which then waits for ever. Without ClientKeyPassword the
// key fails to load and the attempt fails; with it the session connects.
// The pass phrase is never logged.

class StdinNobodyWrites
{
public:
    StdinNobodyWrites()
    {
        saved_ = dup(STDIN_FILENO);
        if (pipe(fds_) == 0)
            dup2(fds_[0], STDIN_FILENO);
    }
    ~StdinNobodyWrites()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }

private:
    int saved_ = -1;
    int fds_[2] = { -1, -1 };
};

TEST_F(HardeningBroker, AnEncryptedKeyNeverPromptsAndTakesItsPassPhrase)
{
    TestCerts certs;
    const std::string encrypted = certs.dir() + "/client-encrypted.key";
    const std::string command = "openssl pkey -in '" + certs.client().key + "' -aes256 -passout pass:sesame -out '"
        + encrypted + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    BrokerOptions o;
    o.tls = true;
    o.caFile = certs.caFile();
    o.certFile = certs.server().cert;
    o.keyFile = certs.server().key;
    o.requireClientCert = true;
    MosquittoBroker broker(o);
    StdinNobodyWrites stdinBlocks;

    struct KeyCase {
        const char* what;
        std::string extra;
        bool connects;
    };
    const std::vector<KeyCase> cases = {
        { "no pass phrase", "", false },
        { "wrong pass phrase", "ClientKeyPassword=\"open\"", false },
        { "its pass phrase", "ClientKeyPassword=\"sesame\"", true },
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        log_.reset(); // the last capture gives standard error back first
        log_ = std::make_unique<LogCapture>();
        const std::string tls = "TLSEnable=\"1\" CaCert=\"" + certs.caFile() + "\" ClientCert=\"" + certs.client().cert
            + "\" ClientKey=\"" + encrypted + "\" " + c.extra;
        const std::string brokers = "<BrokerList><Broker Name=\"P\" Host=\"localhost\" Port=\""
            + std::to_string(broker.port()) + "\" ReconnectInterval=\"1\" " + tls + "/></BrokerList>";
        startDriver("<Options>" + brokers + session("") + "</Options>", 1);
        if (c.connects)
            EXPECT_TRUE(log_->waitFor("[Session s] connected to broker", 10s));
        else
            std::this_thread::sleep_for(2500ms);
        EXPECT_LE(ms(watchedStop()), ms(kStopBound));
        EXPECT_EQ(log_->count("[Session s] connected to broker") > 0, c.connects);
        EXPECT_EQ(log_->count("sesame"), 0u);
    }
}

// ---------------------------------------------------------------------------
// stop() must not wait for the message being decoded (seconds for 64 MiB,
// while every other session's data waits with it): a decode ends at its next
// step once the driver stops.

std::string ordinaryDocument(size_t bytes)
{
    std::string doc = "{";
    doc.reserve(bytes + 32);
    for (int i = 0; doc.size() < bytes; ++i)
        doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    doc += "\"v\":1}";
    return doc;
}

TEST_F(HardeningBroker, StopDuringALargeDecodeStaysInsideItsBound)
{
    MosquittoBroker broker;
    // Paths with a ':' are answered by the forward scan, one pass over the
    // payload per tag: a long decode without a large index.
    std::string tags;
    for (int i = 0; i < 150; ++i)
        tags += "<Tag Name=\"c" + std::to_string(i) + "\" Session=\"s\" JSONPath=\"x:" + std::to_string(i) + "\"/>";
    const std::string config = "<Options><BrokerList>" + brokerXml("P", broker.port())
        + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\"/>"
          "</SessionList><Tags>"
        + tags + "</Tags></Options>";
    startDriver(config, 150);
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s'", 10s));
    // Published from a process of its own: a client in this process would
    // share the library's threads with the driver.
    const std::string payload = configDir_.file("payload.json");
    writeTextFile(payload, ordinaryDocument(64u << 20));
    const CommandResult pub = runCommand(
        { "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "in/s", "-f", payload }, 60s);
    ASSERT_EQ(pub.exitCode, 0) << pub.output;
    // The bytes are counted on arrival, the message once it is decoded.
    ASSERT_TRUE(waitUntil([] { return g_sessions[0].counters.bytesIn.load() > 0; }, 30s));
    std::this_thread::sleep_for(200ms); // well inside the decode
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 0u) << "the decode ended before the stop";
    const long long stopMs = ms(watchedStop());
    figure("stop_during_64MiB_decode_ms", static_cast<double>(stopMs));
    EXPECT_LE(stopMs, ms(kStopBound));
}

// ---------------------------------------------------------------------------
// With ReconnectInterval 0 or less, a client the library refuses to create
// (a client id that is not UTF-8) or to start (a will QoS of 9) would be
// retried at once, for ever: 120k-300k log lines a second at 100 % CPU. An
// attempt that fails at once waits at least a second.

TEST_F(HardeningBroker, AttemptsThatFailAtOnceAreRetriedNoFasterThanOncePerSecond)
{
    ClosedPort closed;
    struct RetryCase {
        const char* what;
        const char* reconnect;
        std::string attrs;
        std::string failureLine;
    };
    const std::vector<RetryCase> cases = {
        { "client id not UTF-8", "0", "ClientId=\"\xC3\x28id\"", "[Session s] MQTTAsync_create(" },
        { "will QoS 9", "0", "LastWillTopic=\"w\" LastWillQos=\"9\"", "[Session s] MQTTAsync_connect start failed" },
        { "will QoS 9, interval -5", "-5", "LastWillTopic=\"w\" LastWillQos=\"9\"",
            "[Session s] MQTTAsync_connect start failed" },
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.what);
        log_.reset(); // the last capture gives standard error back first
        log_ = std::make_unique<LogCapture>();
        const std::string brokers = "<BrokerList><Broker Name=\"P\" Host=\"127.0.0.1\" Port=\""
            + std::to_string(closed.port()) + "\" ReconnectInterval=\"" + c.reconnect + "\"/></BrokerList>";
        startDriver("<Options>" + brokers + session(c.attrs) + "</Options>", 1);
        ASSERT_TRUE(log_->waitFor(c.failureLine, 5s));
        std::this_thread::sleep_for(2s);
        EXPECT_LE(ms(watchedStop()), ms(kStopBound));
        // The first attempt, one after each second of the wait, and perhaps
        // one more as the stop arrives.
        const size_t attempts = log_->count(c.failureLine);
        figure(std::string("failed_attempts_in_2s_") + (c.reconnect[0] == '-' ? "minus5" : c.reconnect) + "_"
                + (c.attrs.find("ClientId") != std::string::npos ? "clientid" : "willqos"),
            static_cast<double>(attempts));
        EXPECT_GE(attempts, 2u);
        EXPECT_LE(attempts, 4u);
    }
}

// ---------------------------------------------------------------------------
// A broker that opens QoS 2 flows (PUBLISH, the client's PUBREC) and never
// finishes them (no PUBREL) makes the client library keep every message
// until the connection ends; MQTT 3.1.1 has no receive maximum the client
// could announce, and the library offers no bound. The messages never reach
// the driver. What the driver can do is end the connection: the library
// then frees them. Measured here as heap in use.

size_t heapInUse() { return mallinfo2().uordblks; }

TEST_F(HardeningBroker, HalfFinishedQos2FlowsAreHeldByTheLibraryUntilTheConnectionEnds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep their own books; mallinfo2 sees none of it";
#endif
    constexpr int kFlows = 2000;
    constexpr size_t kPayload = 16 * 1024;
    std::atomic<bool> allSent { false };
    // The flows start once the test has read the heap: a flow that arrived
    // before that reading would count in the baseline, not in what is held.
    std::atomic<bool> go { false };
    FakeBrokerOptions options;
    options.lifetime = std::chrono::seconds(60);
    FakeBroker fake(
        [&](FakeConnection& c) {
            if (!c.handshake(0))
                return;
            const std::optional<WirePacket> sub = c.readUntil(kSubscribe, 5s);
            if (!sub)
                return;
            c.send(mqttwire::suback(mqttwire::packetId(*sub).value_or(1), { 2 }));
            for (int i = 0; i < 10000 && !go.load(); ++i)
                std::this_thread::sleep_for(1ms);
            const std::string payload(kPayload, 'x');
            for (int id = 1; id <= kFlows; ++id)
                if (!c.send(mqttwire::publish(2, static_cast<uint16_t>(id), false, "in/s", payload)))
                    return;
            allSent = true;
            c.drain(30s);
        },
        options);
    startDriver(
        "<Options><BrokerList>" + brokerXml("P", fake.port()) + "</BrokerList>" + session("QoS=\"2\"") + "</Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s'", 10s));
    const size_t before = heapInUse();
    go = true;
    ASSERT_TRUE(waitUntil([&] { return fake.packetsSeen(kPubrec) >= static_cast<uint64_t>(kFlows); }, 30s))
        << fake.packetsSeen(kPubrec) << " PUBREC of " << kFlows;
    const size_t held = heapInUse();
    EXPECT_EQ(g_sessions[0].receiveCount.load(), 0u) << "a QoS 2 message reaches the driver only with its PUBREL";
    EXPECT_GE(held, before + kFlows * kPayload) << "the library holds every half-finished flow";
    EXPECT_LE(ms(watchedStop()), ms(kStopBound));
    const size_t after = heapInUse();
    figure("qos2_half_flows", kFlows);
    figure("qos2_held_bytes_per_flow", static_cast<double>(held - before) / kFlows);
    figure("qos2_held_after_stop_bytes", after > before ? static_cast<double>(after - before) : 0.0);
    EXPECT_LT(after, before + kFlows * kPayload / 10) << "the flows end with the connection";
}

// The other direction: a broker that never acknowledges the driver's QoS 1
// publishes. The library keeps each until it is acknowledged or the
// connection ends (its in-flight limit, 65,535 by default, is far off
// here). Measured: what each held publish costs and that the connection's
// end frees it.

TEST_F(HardeningBroker, UnacknowledgedPublishesAreHeldByTheLibraryUntilTheConnectionEnds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep their own books; mallinfo2 sees none of it";
#endif
    constexpr int kWrites = 2000;
    FakeBrokerOptions options;
    options.lifetime = std::chrono::seconds(60);
    FakeBroker fake(
        [](FakeConnection& c) {
            if (c.handshake(0))
                c.drain(30s); // reads every PUBLISH, acknowledges none
        },
        options);
    const std::string tags = "<Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags>";
    startDriver("<Options><BrokerList>" + brokerXml("P", fake.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"P\" "
              "Topic=\"out/s\" QoS=\"1\" PublishMode=\"0\"/></SessionList>"
            + tags + "</Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 10s));
    const size_t before = heapInUse();
    for (int i = 0; i < kWrites; ++i) {
        ExternTagData d { static_cast<double>(i), 0, 0 };
        ASSERT_EQ(driver_.writeTag(0, &d), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return fake.packetsSeen(kPublish) >= static_cast<uint64_t>(kWrites); }, 20s))
        << fake.packetsSeen(kPublish) << " PUBLISH of " << kWrites;
    const size_t held = heapInUse();
    EXPECT_EQ(g_sessions[0].publishCount.load(), static_cast<uint64_t>(kWrites));
    EXPECT_LE(ms(watchedStop()), ms(kStopBound));
    const size_t after = heapInUse();
    figure("unacked_qos1_publishes", kWrites);
    figure("unacked_held_bytes_per_publish", held > before ? static_cast<double>(held - before) / kWrites : 0.0);
    figure("unacked_held_after_stop_bytes", after > before ? static_cast<double>(after - before) : 0.0);
    EXPECT_GT(held, before) << "the library holds the unacknowledged publishes";
    EXPECT_LT(after, held) << "the connection's end frees them";
}

} // namespace
