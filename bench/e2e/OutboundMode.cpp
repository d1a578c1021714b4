// bench_e2e outbound: host writes per second published by a mode-0 PUB
// session, against a bare client sending the same payloads.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "DriverUnderTest.h"
#include "E2eBasics.h"
#include "Modes.h"
#include "Payloads.h"
#include "PublisherProcess.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "driver/MQTTDriver.h"
#include "support/TestClient.h"

namespace e2e
{

namespace
{

const char* const kSparkplugDataTopic = "spBv1.0/bench/NDATA/drv";

bool sparkplugMode(const Options& o) { return o.mode == "outbound-sparkplug"; }

std::string outboundXml(int port, int qos, bool sparkplug)
{
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port)
        + "<SessionList><Session Name=\"out\" Direction=\"PUB\" Broker=\"B\" Topic=\"bench/out/drv\" "
          "ClientId=\"bench-drv-out\" PublishMode=\"0\" QoS=\""
        + std::to_string(qos) + "\""
        + (sparkplug ? " PayloadType=\"SPARKPLUG\" GroupId=\"bench\" EdgeNodeId=\"drv\"" : "")
        + "/></SessionList><Tags>";
    for (int j = 0; j < g_fields; ++j)
        xml += tagXml("t" + std::to_string(j), "out", inboundPath(false, j), outboundInit(j));
    return xml + "</Tags></Options>";
}

// One host write that the driver published; refused publishes are retried.
// Returns the number of refusals.
long publishedWrite(MQTT_Driver& driver, int index, double value, const Deadline& deadline)
{
    const MqttSessionInfo& s = g_sessions[0];
    long refused = 0;
    for (;;) {
        const uint64_t before = s.publishCount.load();
        ExternTagData d { value, 0, 0 };
        driver.writeTag(index, &d);
        if (s.publishCount.load() != before || deadline.passed())
            return refused;
        ++refused;
        sleepUs(20);
    }
}

// Sets every tag back to its initial value: stored directly and published
// once, so that a large session does not leave one publish per tag queued in
// the client library when the next measurement starts.
void resetOutboundTags(MQTT_Driver& driver, const Deadline& deadline)
{
    for (int j = 1; j < g_fields; ++j)
        storeTagValue(g_mqttTagArr[j], outboundInit(j));
    publishedWrite(driver, 0, outboundInit(0), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The driver's first payloads equal the reference's, byte for byte.
bool outboundPayloadsAgree(MQTT_Driver& driver, const BenchBroker& broker, int qos, const Deadline& deadline)
{
    resetOutboundTags(driver, deadline);
    brokertest::TestClient observer;
    if (!observer.connect("tcp://127.0.0.1:" + std::to_string(broker.port()), "bench-observer")
        || !observer.subscribe("bench/out/drv", qos))
        return false;
    const std::vector<std::string> expected = outboundPayloads(3);
    for (long k = 0; k < 3; ++k)
        publishedWrite(driver, static_cast<int>(k % g_fields), outboundWrite(k), deadline);
    const auto got = observer.waitForMessages(3, std::chrono::seconds(5));
    observer.disconnect();
    bool same = got.size() == 3;
    for (size_t i = 0; same && i < 3; ++i)
        same = got[i].payload == expected[i];
    if (!same)
        note("outbound payload differs: driver '%.200s' reference '%.200s'", got.empty() ? "" : got[0].payload.c_str(),
            expected[0].c_str());
    return same;
}

struct OutboundOutcome {
    bool ok = false;
    double accepted = 0; // sends the client library accepted, per second
    double delivered = 0; // messages the subscriber received, per second
    double done = 0; // sends completed (written, or acknowledged at QoS 1), per second (reference only)
    double hostCpuUsPerWrite = 0; // driver: CPU of the writing host thread per write
    long refused = 0;
    std::string error;
};

// Writes k = first, first + step, ... below n, each to tag k % g_fields;
// returns the refusals it saw.
long writeShare(MQTT_Driver& driver, long first, long step, long n, const Deadline& deadline)
{
    long refused = 0;
    for (long k = first; k < n && !deadline.passed(); k += step)
        refused += publishedWrite(driver, static_cast<int>(k % g_fields), outboundWrite(k), deadline);
    return refused;
}

// `threads` host threads write at once, each its share of the writes in
// turn. A refusal is seen exactly only while the session's publish count
// stands still, so with several threads one can hide behind another's
// publish; the writes still missing at the end are made up one by one, so
// that the subscriber receives exactly the run's count.
OutboundOutcome driverOutboundRun(
    const Options& o, MQTT_Driver& driver, const BenchBroker& broker, int qos, int threads, const Deadline& deadline)
{
    OutboundOutcome out;
    // A Sparkplug node sends only changes: writing the initial values again
    // would publish nothing. Every write of the run changes its tag.
    const bool sparkplug = sparkplugMode(o);
    if (!sparkplug)
        resetOutboundTags(driver, deadline);
    CountingSubscriber sub(broker, sparkplug ? kSparkplugDataTopic : "bench/out/drv", o.count, qos);
    if (!sub.ready(broker, deadline)) {
        out.error = "mosquitto_sub did not subscribe";
        return out;
    }
    const uint64_t base = g_sessions[0].publishCount.load();
    const int64_t start = nowNs();
    std::vector<double> cpu(static_cast<size_t>(threads), 0.0);
    std::vector<long> refused(static_cast<size_t>(threads), 0);
    auto share = [&](int t) {
        const double cpu0 = threadCpuSeconds();
        refused[static_cast<size_t>(t)] = writeShare(driver, t, threads, o.count, deadline);
        cpu[static_cast<size_t>(t)] = threadCpuSeconds() - cpu0;
    };
    std::vector<std::thread> writers;
    for (int t = 1; t < threads; ++t)
        writers.emplace_back(share, t);
    share(0);
    for (std::thread& w : writers)
        w.join();
    for (long k = 0; g_sessions[0].publishCount.load() - base < static_cast<uint64_t>(o.count) && !deadline.passed();
         ++k)
        publishedWrite(driver, static_cast<int>(k % g_fields), outboundWrite(k), deadline);
    const int64_t accepted = nowNs();
    for (int t = 0; t < threads; ++t) {
        out.hostCpuUsPerWrite += 1e6 * cpu[static_cast<size_t>(t)] / static_cast<double>(o.count);
        out.refused += refused[static_cast<size_t>(t)];
    }
    const int64_t delivered = sub.waitDone(deadline);
    if (g_sessions[0].publishCount.load() - base != static_cast<uint64_t>(o.count) || delivered == 0) {
        out.error = "driver published " + std::to_string(g_sessions[0].publishCount.load() - base) + ", subscriber "
            + (delivered ? "done" : "short");
        return out;
    }
    out.accepted = perSecond(o.count, start, accepted);
    out.delivered = perSecond(o.count, start, delivered);
    out.ok = true;
    return out;
}

OutboundOutcome referenceOutboundRun(const Options& o, const BenchBroker& broker, int qos, const Deadline& deadline)
{
    OutboundOutcome out;
    CountingSubscriber sub(broker, "bench/out/ref", o.count, qos);
    if (!sub.ready(broker, deadline)) {
        out.error = "mosquitto_sub did not subscribe";
        return out;
    }
    Publisher pub(o, broker, "outbound", qos, "bench/out/ref", "paho");
    const int64_t delivered = sub.waitDone(deadline);
    const PublisherReport r = pub.collect(deadline);
    if (!r.ok || delivered == 0) {
        out.error = !r.ok ? "publisher failed: " + r.text : "mosquitto_sub did not receive all";
        return out;
    }
    out.accepted = perSecond(o.count, r.firstNs, r.acceptedNs);
    out.delivered = perSecond(o.count, r.firstNs, delivered);
    out.done = perSecond(o.count, r.firstNs, r.doneNs);
    out.refused = r.refused;
    out.ok = true;
    return out;
}

struct OutboundSeries {
    std::vector<double> refAcc, refDel, refDone, drvAcc, drvDel, hostCpu;
    std::vector<double> vsOneThread; // this count of host threads against one, delivered, per pair
    long drvRefused = 0, refRefused = 0;
    int failures = 0;
};

void printOutbound(const std::string& tag, const OutboundSeries& s, int payloadBytes, long count)
{
    const double ra = median(s.refAcc), rd = median(s.refDel), da = median(s.drvAcc), dd = median(s.drvDel);
    const double ratio = rd > 0 ? dd / rd : 0, ratioAcc = ra > 0 ? da / ra : 0;
    result(tag + ".count", static_cast<double>(count));
    result(tag + ".payload_bytes", payloadBytes);
    result(tag + ".runs", static_cast<double>(s.drvDel.size()));
    result(tag + ".ref_accepted_per_s", ra);
    result(tag + ".ref_delivered_per_s", rd);
    result(tag + ".ref_completed_per_s", median(s.refDone));
    result(tag + ".driver_accepted_per_s", da);
    result(tag + ".driver_delivered_per_s", dd);
    result(tag + ".ratio", ratio);
    result(tag + ".ratio_accepted", ratioAcc);
    result(tag + ".target_ratio", 0.9);
    result(tag + ".meets_target", ratio >= 0.9 ? 1 : 0);
    result(tag + ".driver_host_cpu_us_per_write", median(s.hostCpu));
    result(tag + ".driver_refused_sends", static_cast<double>(s.drvRefused));
    result(tag + ".ref_refused_sends", static_cast<double>(s.refRefused));
    result(tag + ".failed_runs", s.failures);
    if (!s.vsOneThread.empty())
        result(tag + ".vs_one_thread", median(s.vsOneThread));
    std::printf("\n| %-22s | %14s | %14s |\n|%s|%s|%s|\n", tag.c_str(), "accepted/s", "delivered/s",
        std::string(24, '-').c_str(), std::string(16, '-').c_str(), std::string(16, '-').c_str());
    std::printf("| %-22s | %14.0f | %14.0f |\n| %-22s | %14.0f | %14.0f |\n| %-22s | %14.3f | %14.3f |\n",
        "bare client", ra, rd, "driver writeTag", da, dd, "ratio (target 0.9)", ratioAcc, ratio);
    std::printf("| %-22s | %14.1f | %14s |\n\n", "host CPU us per write", median(s.hostCpu), "");
}

// The size of one NDATA of the node, taken from the broker.
int sparkplugDataBytes(MQTT_Driver& driver, const BenchBroker& broker, const Deadline& deadline)
{
    brokertest::TestClient observer;
    if (!observer.connect("tcp://127.0.0.1:" + std::to_string(broker.port()), "bench-observer")
        || !observer.subscribe(kSparkplugDataTopic, 0))
        return 0;
    publishedWrite(driver, 0, outboundWrite(1), deadline);
    const auto got = observer.waitForMessages(1, std::chrono::seconds(5));
    observer.disconnect();
    return got.empty() ? 0 : static_cast<int>(got.front().payload.size());
}

bool runOutboundConfig(const Options& o, int qos)
{
    const bool sparkplug = sparkplugMode(o);
    const std::string tag = (sparkplug ? "outbound_sparkplug.q" : "outbound.q") + std::to_string(qos)
        + (o.tags == 50 ? "" : ".t" + std::to_string(o.tags));
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("%s: %s", tag.c_str(), error.c_str());
        return false;
    }
    DriverUnderTest drv;
    if (!drv.start(outboundXml(broker.port(), qos, sparkplug), g_fields, deadline) || !drv.allConnected(deadline, 20)) {
        note("%s: the driver's session did not connect", tag.c_str());
        return false;
    }
    int payloadBytes = static_cast<int>(outboundPayloads(1).front().size());
    if (sparkplug) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the birth goes out on the session thread
        payloadBytes = sparkplugDataBytes(drv.driver(), broker, deadline);
    } else if (!outboundPayloadsAgree(drv.driver(), broker, qos, deadline)) {
        return false;
    }
    // One series per count of host threads; every pair runs the reference
    // and then the driver with each count in turn.
    std::vector<OutboundSeries> series(o.hostThreads.size());
    int failures = 0;
    int64_t pairNs = 0;
    for (int rep = 0; rep < o.reps && roomForPair(deadline, pairNs); ++rep) {
        const int64_t pairStart = nowNs();
        OutboundOutcome ref;
        if (rep % 2 == 0)
            ref = referenceOutboundRun(o, broker, qos, deadline);
        std::vector<OutboundOutcome> dr;
        for (int threads : o.hostThreads)
            dr.push_back(driverOutboundRun(o, drv.driver(), broker, qos, threads, deadline));
        if (rep % 2 == 1)
            ref = referenceOutboundRun(o, broker, qos, deadline);
        if (!ref.ok) {
            ++failures;
            note("%s run %d: reference: %s", tag.c_str(), rep + 1, ref.error.c_str());
        }
        for (size_t h = 0; h < dr.size(); ++h) {
            OutboundSeries& s = series[h];
            if (!dr[h].ok) {
                ++failures;
                note("%s run %d, %d host threads: %s", tag.c_str(), rep + 1, o.hostThreads[h], dr[h].error.c_str());
            }
            if (ref.ok && dr[h].ok) {
                s.refAcc.push_back(ref.accepted), s.refDel.push_back(ref.delivered), s.refDone.push_back(ref.done);
                s.drvAcc.push_back(dr[h].accepted), s.drvDel.push_back(dr[h].delivered),
                    s.hostCpu.push_back(dr[h].hostCpuUsPerWrite);
                if (o.hostThreads[h] != 1 && o.hostThreads.front() == 1 && dr.front().ok)
                    s.vsOneThread.push_back(dr[h].delivered / dr.front().delivered);
            }
            s.drvRefused += dr[h].refused, s.refRefused += ref.refused;
            note("%s run %d: bare client %.0f/%.0f, driver (%d host threads) %.0f/%.0f (accepted/delivered per s)",
                tag.c_str(), rep + 1, ref.accepted, ref.delivered, o.hostThreads[h], dr[h].accepted, dr[h].delivered);
        }
        pairNs = nowNs() - pairStart;
    }
    drv.stop();
    for (size_t h = 0; h < series.size(); ++h) {
        series[h].failures = failures;
        printOutbound(tag + (o.hostThreads[h] == 1 ? "" : ".h" + std::to_string(o.hostThreads[h])), series[h],
            payloadBytes, o.count);
    }
    return !series.front().drvDel.empty() && failures == 0;
}

} // namespace

bool runOutbound(const Options& o)
{
    bool ok = true;
    for (int qos : o.qos)
        ok = runOutboundConfig(o, qos) && ok;
    return ok;
}

} // namespace e2e
