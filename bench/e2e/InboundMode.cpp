// bench_e2e inbound: messages decoded per second by a SUB session of 50
// tags, against mosquitto_sub on the same stream from the same publisher.

#include <MQTTAsync.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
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

namespace e2e
{

namespace
{

// Result of one timed stream, filled by the reference, driver and floor runs and gathered by
// runInboundConfig, which pairs a mosquitto_sub run with a driver run for each repetition and
// prints medians over the pairs. In each run the subscriber is in place before the publisher
// starts, and the rate runs from the publisher's first message to the moment the subscriber has
// the whole stream. A driver run with wrong tag values keeps its rate but has ok false, so read ok
// before using the figures.
struct RunOutcome {
    bool ok = false;
    double rate = 0; // subscriber side, messages per second
    double pubRate = 0; // the publisher's own completion rate in the same run
    double cpuUsPerMsg = 0; // subscriber's CPU per message (driver: the whole process)
    double rcvBusy = 0; // driver: share of the run the library's receive thread was on a CPU
    double brokerBusy = 0; // share of the run the broker was on a CPU
    std::string error;
};

// Half a CPU second over a span of 2e9 ns gives 25 percent. An end that is not after the start
// gives 0, which covers a reference run that timed out with end 0.
double busyPercent(double cpuSeconds, int64_t fromNs, int64_t toNs)
{
    return toNs > fromNs ? 100.0 * cpuSeconds * 1e9 / static_cast<double>(toNs - fromNs) : 0.0;
}

// A failed report gives 0, which printInbound takes as "no publisher rate known".
double publisherRate(const PublisherReport& r, long n) { return r.ok ? perSecond(n, r.firstNs, r.doneNs) : 0.0; }

// Runs mosquitto_sub as the yardstick. The subscriber must be ready before the publisher is
// created, because messages sent earlier would not reach it and the count would never be complete.
RunOutcome referenceInboundRun(
    const Options& o, const BenchBroker& broker, bool nested, int qos, const Deadline& deadline)
{
    RunOutcome out;
    const std::string topic = "bench/in/ref";
    CountingSubscriber sub(broker, topic, o.count, qos);
    if (!sub.ready(broker, deadline)) {
        out.error = "mosquitto_sub did not subscribe";
        return out;
    }
    // Read after the subscription is in place, so the broker is charged for the stream and not for
    // its setup.
    const double broker0 = childCpuSeconds(broker.pid());
    Publisher pub(o, broker, nested ? "nested" : "flat", qos, topic, o.client);
    const int64_t end = sub.waitDone(deadline);
    const double brokerCpu = childCpuSeconds(broker.pid()) - broker0;
    // Collected before the outcome is checked, so the publisher's report is taken and its rate
    // recorded even when the subscriber timed out.
    const PublisherReport report = pub.collect(deadline);
    out.pubRate = publisherRate(report, o.count);
    out.brokerBusy = busyPercent(brokerCpu, report.firstNs, end);
    if (end == 0 || !report.ok) {
        out.error = end == 0 ? "mosquitto_sub did not receive all" : "publisher failed: " + report.text;
        return out;
    }
    out.rate = perSecond(o.count, report.firstNs, end);
    // Two CPU seconds for 100000 messages come to 20 microseconds each.
    out.cpuUsPerMsg = 1e6 * sub.cpuSeconds() / static_cast<double>(o.count);
    out.ok = true;
    return out;
}

// Reads each tag's queue and throws the values away, so that faultyTags later finds only the
// entries of the coming run.
void drainAll(MQTT_Driver& driver, int tags)
{
    std::vector<ExternTagData> buf;
    for (int k = 0; k < tags; ++k)
        driver.readTagBuffer(k, buf);
}

// Every tag holds exactly the published sequence; returns the number of
// tags whose queue differs from it in count or in any value.
int faultyTags(MQTT_Driver& driver, long n)
{
    int faulty = 0;
    std::vector<ExternTagData> buf;
    for (int j = 0; j < kFields; ++j) {
        const int got = driver.readTagBuffer(j, buf);
        // The count is checked first: the loop below indexes buf up to n - 1 and is skipped unless
        // exactly n entries came back. Values are compared for exact equality, so a rounding
        // difference in decoding also makes the tag faulty.
        bool good = got == n;
        for (long i = 0; good && i < n; ++i)
            good = buf[static_cast<size_t>(i)].value == inboundValue(i, j) && buf[static_cast<size_t>(i)].quality == 0;
        if (!good) {
            ++faulty;
            // Only the first faulty tag is described, to keep a broken run from filling the
            // output; the rest are just counted.
            if (faulty == 1)
                note("tag %d: %d entries (expected %ld), last %.4f (expected %.4f)", j, got, n,
                    buf.empty() ? -1.0 : buf.back().value, inboundValue(n - 1, j));
        }
    }
    return faulty;
}

// Times the stream through the driver's tagged session, then checks the queued values. The session
// must already be subscribed, and the queues are drained first because all repetitions use the
// same tags.
RunOutcome driverInboundRun(
    const Options& o, DriverUnderTest& drv, const BenchBroker& broker, bool nested, int qos, const Deadline& deadline)
{
    RunOutcome out;
    drainAll(drv.driver(), kFields);
    MqttSessionInfo& s = g_sessions[0];
    // The counter keeps growing over the repetitions, so progress is measured from this base.
    const uint64_t base = s.receiveCount.load();
    // Value of the last tag in the last message. Waiting for it as well as for the count keeps the
    // clock running until that message is decoded; the value alone would not do, since each run
    // sends the same sequence and it may remain from the run before.
    const double lastValue = inboundValue(o.count - 1, kFields - 1);
    // The calling thread's own CPU is taken off here and again at the end, so that polling for
    // completion is not charged to the driver.
    const double rcv0 = threadCpuSeconds("MQTTAsync_rcv"), cpu0 = processCpuSeconds() - threadCpuSeconds();
    const double broker0 = childCpuSeconds(broker.pid());
    Publisher pub(o, broker, nested ? "nested" : "flat", qos, "bench/in/drv", o.client);
    const bool all = pollUntil(
        [&] {
            return s.receiveCount.load() - base >= static_cast<uint64_t>(o.count)
                && loadTagValue(g_mqttTagArr[kFields - 1]) == lastValue;
        },
        deadline, deadline.secondsLeft(), 100);
    // Taken straight after the wait, before collecting the report and checking the tags, so
    // neither counts in the rate.
    const int64_t end = nowNs();
    const double cpu = processCpuSeconds() - threadCpuSeconds() - cpu0;
    const double rcv = threadCpuSeconds("MQTTAsync_rcv") - rcv0;
    const double brokerCpu = childCpuSeconds(broker.pid()) - broker0;
    const PublisherReport report = pub.collect(deadline);
    out.pubRate = publisherRate(report, o.count);
    out.cpuUsPerMsg = 1e6 * cpu / static_cast<double>(o.count);
    out.rcvBusy = busyPercent(rcv, report.firstNs, end);
    out.brokerBusy = busyPercent(brokerCpu, report.firstNs, end);
    if (!all || !report.ok) {
        out.error = !all
            ? "driver received " + std::to_string(s.receiveCount.load() - base) + " of " + std::to_string(o.count)
            : "publisher failed: " + report.text;
        return out;
    }
    out.rate = perSecond(o.count, report.firstNs, end);
    // Speed counts only if nothing was lost: one faulty tag out of kFields fails the run, although
    // its rate has been computed.
    const int faulty = faultyTags(drv.driver(), o.count);
    out.ok = faulty == 0;
    if (!out.ok)
        out.error = std::to_string(faulty) + " tags lost or changed values";
    return out;
}

// The same stream into the driver's session without tags: what the client
// library and the driver's message callback cost before any decoding, the
// floor under the driver's rate.
RunOutcome floorInboundRun(const Options& o, const BenchBroker& broker, bool nested, int qos, const Deadline& deadline)
{
    RunOutcome out;
    // The index follows the session order in inboundXml: 0 is the tagged session, 1 the one
    // without tags.
    MqttSessionInfo& s = g_sessions[1];
    const uint64_t base = s.receiveCount.load();
    Publisher pub(o, broker, nested ? "nested" : "flat", qos, "bench/in/floor", o.client);
    // With no tags there is no decoded value to wait for, so the message count alone ends the run.
    const bool all = pollUntil([&] { return s.receiveCount.load() - base >= static_cast<uint64_t>(o.count); }, deadline,
        deadline.secondsLeft(), 100);
    const int64_t end = nowNs();
    const PublisherReport report = pub.collect(deadline);
    if (!all || !report.ok) {
        out.error = !all ? "floor session received " + std::to_string(s.receiveCount.load() - base) : report.text;
        return out;
    }
    out.rate = perSecond(o.count, report.firstNs, end);
    out.ok = true;
    return out;
}

// Publisher alone, nobody subscribed: the most the publisher can offer
// (on a shorter stream, to leave the time for the runs).
double publisherAloneRate(const Options& o, const BenchBroker& broker, bool nested, int qos, const Deadline& deadline)
{
    Options shorter = o;
    // A count of 100000 is cut to 30000, while 10000 stays as it is. The rate must then be
    // computed from the shortened count.
    shorter.count = std::min(o.count, 30000L);
    Publisher pub(shorter, broker, nested ? "nested" : "flat", qos, "bench/in/nobody", o.client);
    return publisherRate(pub.collect(deadline), shorter.count);
}

// Builds the driver's configuration with two subscribing sessions. Their order sets the g_sessions
// indices used by the runs, and the topics and client ids must match those that the publishers and
// the subscription checks use.
std::string inboundXml(int port, bool nested, int qos)
{
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port)
        + "<SessionList><Session Name=\"in\" Direction=\"SUB\" Broker=\"B\" Topic=\"bench/in/drv\" "
          "ClientId=\"bench-drv-in\" PayloadType=\"JSON\" MaxQueueSize=\"0\" QoS=\""
        + std::to_string(qos)
        + "\"/><Session Name=\"floor\" Direction=\"SUB\" Broker=\"B\" Topic=\"bench/in/floor\" "
          "ClientId=\"bench-drv-floor\" PayloadType=\"JSON\" MaxQueueSize=\"0\" QoS=\""
        + std::to_string(qos) + "\"/></SessionList><Tags>";
    // All tags belong to session "in", which leaves "floor" without any. Tag j reads field j, so
    // the tag index can be passed to inboundValue when checking.
    for (int j = 0; j < kFields; ++j)
        xml += tagXml("t" + std::to_string(j), "in", inboundPath(nested, j), 0);
    return xml + "</Tags></Options>";
}

// Samples of one configuration. The vectors filled by add hold completed pairs only; floor is
// filled separately and may differ in length.
struct Series {
    std::vector<double> floor; // driver session without tags
    std::vector<double> ref, drv, pubRef, pubDrv, refCpu, drvCpu, rcvBusy, brokerRef, brokerDrv;
    // Counts runs, not pairs: if reference and driver both fail in one repetition, it grows by
    // two.
    int failures = 0;

    // Appends to all the paired vectors at once, so the same index means the same repetition in
    // each.
    void add(const RunOutcome& r, const RunOutcome& d)
    {
        ref.push_back(r.rate), drv.push_back(d.rate);
        pubRef.push_back(r.pubRate), pubDrv.push_back(d.pubRate);
        refCpu.push_back(r.cpuUsPerMsg), drvCpu.push_back(d.cpuUsPerMsg), rcvBusy.push_back(d.rcvBusy);
        brokerRef.push_back(r.brokerBusy), brokerDrv.push_back(d.brokerBusy);
    }
};

// Reduces the samples to medians, prints them as result lines and as a table, then adds notes on
// what probably limited the rates.
void printInbound(const std::string& tag, const Series& s, double pubAlone, double target, int payloadBytes, long count)
{
    const double ref = median(s.ref), drv = median(s.drv);
    // Without a reference rate the ratio is 0, which avoids a division by zero and counts as a
    // missed target.
    const double ratio = ref > 0 ? drv / ref : 0;
    result(tag + ".count", static_cast<double>(count));
    result(tag + ".payload_bytes", payloadBytes);
    result(tag + ".runs", static_cast<double>(std::min(s.ref.size(), s.drv.size())));
    result(tag + ".ref_msgs_per_s", ref);
    result(tag + ".driver_msgs_per_s", drv);
    result(tag + ".ratio", ratio);
    result(tag + ".target_ratio", target);
    // With a reference of 100000 and a driver rate of 92000 the ratio is 0.92, which meets a
    // target of 0.9 but not one of 0.95.
    result(tag + ".meets_target", ratio >= target ? 1 : 0);
    result(tag + ".pub_alone_msgs_per_s", pubAlone);
    result(tag + ".pub_during_ref_msgs_per_s", median(s.pubRef));
    result(tag + ".pub_during_driver_msgs_per_s", median(s.pubDrv));
    result(tag + ".ref_cpu_us_per_msg", median(s.refCpu));
    result(tag + ".driver_cpu_us_per_msg", median(s.drvCpu));
    result(tag + ".driver_rcv_thread_busy_percent", median(s.rcvBusy));
    result(tag + ".broker_busy_during_ref_percent", median(s.brokerRef));
    result(tag + ".broker_busy_during_driver_percent", median(s.brokerDrv));
    result(tag + ".failed_runs", s.failures);
    // Floor figures are left out altogether when no floor run succeeded, rather than shown as 0.
    if (!s.floor.empty()) {
        result(tag + ".floor_msgs_per_s", median(s.floor));
        result(tag + ".floor_ratio", ref > 0 ? median(s.floor) / ref : 0);
    }
    std::printf("\n| %-30s | %14s |\n|%s|%s|\n", tag.c_str(), "median", std::string(32, '-').c_str(),
        std::string(16, '-').c_str());
    std::printf("| %-30s | %14.0f |\n| %-30s | %14.0f |\n| %-30s | %14.3f |\n", "mosquitto_sub msg/s", ref,
        "driver decoded msg/s", drv, "ratio", ratio);
    std::printf("| %-30s | %14.2f |\n| %-30s | %14.0f |\n| %-30s | %14.0f |\n", "target", target,
        "publisher alone msg/s", pubAlone, "publisher during runs msg/s", median(s.pubDrv));
    std::printf("| %-30s | %14.1f |\n| %-30s | %14.1f |\n| %-30s | %14.0f |\n", "mosquitto_sub CPU us/msg",
        median(s.refCpu), "driver CPU us/msg", median(s.drvCpu), "receive thread busy %", median(s.rcvBusy));
    std::printf("| %-30s | %14.0f |\n| %-30s | %14.0f |\n\n", "broker busy % (reference)", median(s.brokerRef),
        "broker busy % (driver)", median(s.brokerDrv));
    // A publisher that manages 100000 alone and a reference at 95000 trigger this note with 95%.
    // The first test skips it when the run without subscribers failed and gave 0.
    if (pubAlone > 0 && ref >= 0.9 * pubAlone)
        note("%s: the reference reaches %.0f%% of what the publisher sends alone: the publisher bounds it", tag.c_str(),
            100.0 * ref / pubAlone);
    if (median(s.brokerRef) >= 85)
        note("%s: the broker was busy %.0f%% of the reference runs: the reference rate is the broker's ceiling",
            tag.c_str(), median(s.brokerRef));
    if (median(s.rcvBusy) >= 85)
        note("%s: the client library's receive thread, which decodes every message, was busy %.0f%% of the "
             "driver runs: the driver is bound by its per-message cost on that one thread",
            tag.c_str(), median(s.rcvBusy));
}

// Measures one layout and QoS with its own broker, driver and deadline, so the time limit applies
// to each configuration separately. One driver instance serves all repetitions.
bool runInboundConfig(const Options& o, bool nested, int qos)
{
    // Prefix of the result names, such as inbound.flat.q1; a client other than raw is appended, as
    // in inbound.nested.q0.paho.
    const std::string tag = std::string("inbound.") + (nested ? "nested" : "flat") + ".q" + std::to_string(qos)
        + (o.client == "raw" ? "" : "." + o.client);
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("%s: %s", tag.c_str(), error.c_str());
        return false;
    }
    DriverUnderTest drv;
    // Noted before the driver starts, so the subscription checks below search the log from a point
    // that precedes both subscriptions.
    const std::streamoff logFrom = broker.logSize();
    // Being connected is not enough: both subscriptions must show in the broker's log, or the
    // first messages of a stream could be missed.
    if (!drv.start(inboundXml(broker.port(), nested, qos), kFields, deadline) || !drv.allConnected(deadline, 20)
        || !pollUntil([&] { return broker.subscribed("bench-drv-in", qos, "bench/in/drv", logFrom); }, deadline, 10)
        || !pollUntil(
            [&] { return broker.subscribed("bench-drv-floor", qos, "bench/in/floor", logFrom); }, deadline, 10)) {
        note("%s: the driver's session did not connect and subscribe", tag.c_str());
        return false;
    }
    const double pubAlone = publisherAloneRate(o, broker, nested, qos, deadline);
    Series s;
    // Duration of the previous repetition, floor run included. It starts at 0 and lets roomForPair
    // judge whether another one fits before the deadline.
    int64_t pairNs = 0;
    for (int rep = 0; rep < o.reps && roomForPair(deadline, pairNs); ++rep) {
        // The order alternates, so that a broker that slows as it runs
        // favours neither side.
        const int64_t pairStart = nowNs();
        RunOutcome ref, dr;
        if (rep % 2 == 0)
            ref = referenceInboundRun(o, broker, nested, qos, deadline);
        dr = driverInboundRun(o, drv, broker, nested, qos, deadline);
        if (rep % 2 == 1)
            ref = referenceInboundRun(o, broker, nested, qos, deadline);
        for (const RunOutcome* r : { &ref, &dr })
            if (!r->ok) {
                ++s.failures;
                note("%s run %d: %s", tag.c_str(), rep + 1, r->error.c_str());
            }
        // A run whose partner failed is dropped, so both medians rest on the same repetitions.
        if (ref.ok && dr.ok)
            s.add(ref, dr);
        // A failed floor run is only noted; it neither adds to failures nor discards the pair.
        const RunOutcome fl = floorInboundRun(o, broker, nested, qos, deadline);
        if (fl.ok)
            s.floor.push_back(fl.rate);
        else
            note("%s run %d: floor: %s", tag.c_str(), rep + 1, fl.error.c_str());
        note("%s run %d: reference %.0f msg/s, driver %.0f msg/s (publisher %.0f / %.0f msg/s)", tag.c_str(), rep + 1,
            ref.rate, dr.rate, ref.pubRate, dr.pubRate);
        pairNs = nowNs() - pairStart;
    }
    drv.stop();
    // Stopping early for lack of time is reported but is not a failure by itself.
    if (static_cast<int>(s.drv.size()) < o.reps)
        note("%s: %zu of %d run pairs completed within the %.0f s bound", tag.c_str(), s.drv.size(), o.reps,
            o.timeLimit);
    // The driver must reach 0.9 of the reference at QoS 0 and 0.95 at the other levels. The
    // payload size shown is that of the stream's last message.
    printInbound(
        tag, s, pubAlone, qos == 0 ? 0.9 : 0.95, static_cast<int>(inboundPayload(nested, o.count - 1).size()), o.count);
    // Success needs at least one complete pair and no failed run; a missed target does not change
    // it.
    return !s.drv.empty() && s.failures == 0;
}

} // namespace

// Goes through each layout with each QoS. The call stands before "&& ok", so a failed
// configuration does not stop the later ones, yet still makes the mode fail. Any layout name other
// than "nested" runs as flat.
bool runInbound(const Options& o)
{
    bool ok = true;
    for (const std::string& layout : o.layouts)
        for (int qos : o.qos)
            ok = runInboundConfig(o, layout == "nested", qos) && ok;
    return ok;
}

} // namespace e2e
