// Replay of a large backlog against a local mosquitto, beside a bare Paho
// sender of the same payloads.
//
//   offline_replay_bench [--count N] [--qos Q] [--spool FOLDER]
//
// 1. The driver runs one publish-mode-0 session of 50 tags whose broker is
//    not up yet; N host writes go into its offline buffer (memory, or the
//    spool with --spool).
// 2. The broker starts; from the moment the session is connected until the
//    buffer has been replayed, a host thread keeps writing once a
//    millisecond and records each write's latency.
// 3. A bare Paho client sends the same N payloads at the same QoS to the same
//    broker as fast as the library takes them, counting to the last report.
// Prints the two rates, their ratio, the host write p99 during the replay and
// how often the client library refused a send.
#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/MqttGlobals.h"
#include "driver/MQTTDriver.h"
#include "payload/SessionPayload.h"
#include "session/OfflineSession.h"
#include "support/MosquittoBroker.h"

namespace
{

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string configXml(int port, int qos, int count, const std::string& spool)
{
    std::string xml = "<Options><Drv LogLevel=\"1\"/><BrokerList><Broker Name=\"P\" Host=\"127.0.0.1\" Port=\""
        + std::to_string(port) + "\" ReconnectInterval=\"1\"/></BrokerList><SessionList>"
        + "<Session Name=\"replay\" Direction=\"PUB\" Broker=\"P\" Topic=\"bench/replay\" PublishMode=\"0\" QoS=\""
        + std::to_string(qos) + "\" OfflineBufferSize=\"" + std::to_string(count + 100000) + "\""
        + (spool.empty() ? std::string() : " OfflineSpoolDir=\"" + spool + "\"") + "/>"
        + "<Session Name=\"plain\" Direction=\"PUB\" Broker=\"P\" Topic=\"bench/plain\" PublishMode=\"0\" QoS=\""
        + std::to_string(qos) + "\"/></SessionList><Tags>";
    for (const char* session : { "replay", "plain" }) {
        for (int k = 0; k < 50; ++k) {
            char tag[128];
            std::snprintf(tag, sizeof tag, "<Tag Name=\"%s%02d\" Session=\"%s\" JSONPath=\"line.t%02d\"/>", session, k,
                session, k);
            xml += tag;
        }
    }
    return xml + "</Tags></Options>";
}

struct BareCounts {
    std::atomic<long> done { 0 };
    std::atomic<bool> connected { false };
};

void bareDelivered(void* context, MQTTAsync_successData*) { static_cast<BareCounts*>(context)->done.fetch_add(1); }
void bareConnected(void* context, MQTTAsync_successData*) { static_cast<BareCounts*>(context)->connected = true; }

// The same payloads through a bare client: the rate from the first send to
// the last report, and the number of refused sends (retried).
double bareRate(const std::string& uri, const std::vector<std::string>& payloads, int qos, long& refusals)
{
    MQTTAsync client = nullptr;
    MQTTAsync_create(&client, uri.c_str(), "bare-sender", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    BareCounts counts;
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.cleansession = 1;
    conn.onSuccess = bareConnected;
    conn.context = &counts;
    MQTTAsync_connect(client, &conn);
    for (int i = 0; i < 1000 && !counts.connected.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    refusals = 0;
    for (const std::string& p : payloads) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.onSuccess = bareDelivered;
        opts.context = &counts;
        while (MQTTAsync_send(client, "bench/bare", static_cast<int>(p.size()), p.data(), qos, 0, &opts)
            != MQTTASYNC_SUCCESS) {
            ++refusals;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    const long n = static_cast<long>(payloads.size());
    while (counts.done.load() < n && msSince(start) < 120000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ms = msSince(start);
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client, &d);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MQTTAsync_destroy(&client);
    return n / (ms / 1000.0);
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

} // namespace

int main(int argc, char** argv)
{
    int count = 100000;
    int qos = 1;
    std::string spool;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0)
            count = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--qos") == 0)
            qos = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--spool") == 0)
            spool = argv[i + 1];
    }
    brokertest::BrokerOptions options;
    options.startNow = false;
    brokertest::MosquittoBroker broker(options);
    brokertest::TempDir dir("replay-bench");
    const std::string config = dir.file("replay.xml");
    brokertest::writeTextFile(config, configXml(broker.port(), qos, count, spool));

    // The driver's log goes to a file; refusals are counted in it.
    const std::string logPath = dir.file("driver.log");
    std::fflush(stderr);
    if (std::freopen(logPath.c_str(), "w", stderr) == nullptr)
        return 1;

    MQTT_Driver driver;
    driver.start(config);
    OfflineSession& buffer = offlineSession(0);
    for (int i = 0; i < 500 && !buffer.isOpen(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!buffer.isOpen()) {
        std::printf("offline buffer did not open\n");
        return 1;
    }
    std::vector<std::string> payloads;
    payloads.reserve(count);
    const auto fillStart = Clock::now();
    for (int i = 0; i < count; ++i) {
        ExternTagData d {};
        d.value = 1000.0 + i * 0.25;
        driver.writeTag(i % 50, &d);
    }
    const double fillMs = msSince(fillStart);
    for (int i = 0; i < count; ++i)
        payloads.push_back(buildSessionPayload(0)); // same size and shape for the bare sender
    const OfflineCounters& c = buffer.counters();

    if (!broker.start()) {
        std::printf("broker did not start: %s\n", broker.lastError().c_str());
        return 1;
    }
    while (!g_sessions[0].connected.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto replayStart = Clock::now();
    std::atomic<bool> writing { true };
    std::vector<double> latencies;
    std::thread writer([&] {
        auto next = Clock::now();
        for (int i = 0; writing.load() && i < 600000; ++i) {
            ExternTagData d {};
            d.value = i;
            const auto t = Clock::now();
            driver.writeTag(i % 50, &d);
            latencies.push_back(msSince(t));
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });
    while (c.replayed.load() < static_cast<uint64_t>(count) && msSince(replayStart) < 300000)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    const double replayMs = msSince(replayStart);
    writing = false;
    writer.join();
    // The same writes to a session without a buffer, connected: what a host
    // write costs when it publishes at once.
    const auto plainStart = Clock::now();
    for (int i = 0; i < count; ++i) {
        ExternTagData d {};
        d.value = 1000.0 + i * 0.25;
        driver.writeTag(50 + i % 50, &d);
    }
    const double plainMs = msSince(plainStart);
    driver.stop();
    std::fflush(stderr);
    const std::string log = brokertest::readTextFile(logPath);
    long driverRefusals = 0;
    for (size_t p = log.find("refused rc="); p != std::string::npos; p = log.find("refused rc=", p + 1))
        ++driverRefusals;

    long bareRefusals = 0;
    const double bare = bareRate(broker.uri(), payloads, qos, bareRefusals);
    const double replay = count / (replayMs / 1000.0);
    std::printf("backlog: %d payloads of %zu bytes at QoS %d into %s in %.0f ms (%.0f writes/s)\n", count,
        payloads.front().size(), qos, spool.empty() ? "memory" : "the spool", fillMs, count / (fillMs / 1000.0));
    std::printf("connected session without a buffer: %d writes in %.0f ms (%.0f writes/s)\n", count, plainMs,
        count / (plainMs / 1000.0));
    std::printf("replay: %.0f payloads/s (%.0f ms, replayed %llu, resent %llu, refusal log lines %ld)\n", replay,
        replayMs, static_cast<unsigned long long>(c.replayed.load()), static_cast<unsigned long long>(c.resent.load()),
        driverRefusals);
    std::printf("bare Paho sender: %.0f payloads/s (refused sends %ld)\n", bare, bareRefusals);
    std::printf("ratio replay/bare: %.2f\n", replay / bare);
    std::printf("host write during replay: %zu writes, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", latencies.size(),
        quantile(latencies, 0.5), quantile(latencies, 0.99), quantile(latencies, 1.0));
    return 0;
}
