// bench_e2e memory: resident size of 200 sessions / 5000 tags, and the cost
// of one queued value.

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "DriverUnderTest.h"
#include "E2eBasics.h"
#include "LoadSessions.h"
#include "Modes.h"
#include "driver/MQTTDriver.h"
#include "payload/InboundDecode.h"
#include "support/ProcessStats.h"

namespace e2e
{

namespace
{

// Resident memory in whole KiB, as the figures print it.
long residentKb() { return static_cast<long>(brokertest::sampleProcess().rssKiB); }

// One SUB session with one tag and an unbounded queue.
std::string queueXml(int port)
{
    // The tag's path "v" has to match the key that queueAndDrain writes into its payloads. As the
    // only session and the only tag, both are addressed there by index 0.
    return "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port)
        + "<SessionList><Session Name=\"q\" Direction=\"SUB\" Broker=\"B\" Topic=\"bench/queue\" "
          "PayloadType=\"JSON\" MaxQueueSize=\"0\"/></SessionList><Tags>"
        + tagXml("v", "q", "v", 0) + "</Tags></Options>";
}

// Resident sizes in KiB at four moments of one run, with the number of entries drained and whether
// the newest value came out last.
struct QueueFigures {
    long before = 0, queued = 0, drained = 0, trimmed = 0;
    long entries = 0;
    bool lastOk = false;
};

// Queues `n` values through the inbound decoder, then drains them.
QueueFigures queueAndDrain(MQTT_Driver& driver, long n)
{
    QueueFigures f;
    f.before = residentKb();
    char payload[48];
    // The values go straight into the decoder, without passing through the broker, so no network
    // pace or delivery loss enters the figures. The buffer is ample: six fixed characters, at most
    // 20 for a 64-bit long and the terminator make 27 of 48 bytes.
    for (long i = 0; i < n; ++i) {
        const int len = std::snprintf(payload, sizeof payload, "{\"v\":%ld}", i);
        applyPayloadToSession(0, payload, len);
    }
    f.queued = residentKb();
    {
        // The inner scope frees the drained copy before the next sample; otherwise that vector
        // would count as memory still held after the drain.
        std::vector<ExternTagData> out;
        f.entries = driver.readTagBuffer(0, out);
        // Values run from 0 to n - 1 in order, so for n = 1000 the last entry must be 999. The
        // emptiness test comes first because back() needs an element.
        f.lastOk = !out.empty() && out.back().value == static_cast<double>(n - 1);
    }
    f.drained = residentKb();
    // Freed blocks may stay in the allocator's heap. Trimming hands unused pages back to the
    // system, so drained minus trimmed shows what the allocator had kept.
    malloc_trim(0);
    f.trimmed = residentKb();
    return f;
}

bool queueCost(const Options& o, const BenchBroker& broker, const Deadline& deadline)
{
    DriverUnderTest drv;
    if (!drv.start(queueXml(broker.port()), 1, deadline) || !drv.allConnected(deadline, 20)) {
        note("memory: the queue session did not start");
        return false;
    }
    const QueueFigures f = queueAndDrain(drv.driver(), o.values);
    drv.stop();
    // Growth is in KiB, hence the 1024: 6400 KiB more for 100000 values gives 65.5 bytes each.
    // Samples are whole KiB, so a small count makes this figure coarse.
    const double perValue = 1024.0 * static_cast<double>(f.queued - f.before) / static_cast<double>(o.values);
    result("memory.queued_values", static_cast<double>(o.values));
    result("memory.rss_before_queue_kb", f.before);
    result("memory.rss_queued_kb", f.queued);
    result("memory.bytes_per_queued_value", perValue);
    result("memory.rss_after_drain_kb", f.drained);
    result("memory.rss_after_trim_kb", f.trimmed);
    result("memory.drained_entries", static_cast<double>(f.entries));
    std::printf("| one SUB session, one tag, before queueing | %ld KB |\n", f.before);
    std::printf("| %ld values queued in one tag | %ld KB (%.1f bytes per value) |\n"
                "| after readTagBuffer drained them | %ld KB (%ld KB after malloc_trim) |\n\n",
        o.values, f.queued, perValue, f.drained, f.trimmed);
    // Checked only after printing, so a run that lost or reordered values still shows its figures
    // before it fails.
    if (f.entries != o.values || !f.lastOk) {
        note("memory: drained %ld entries of %ld, last value %s", f.entries, o.values, f.lastOk ? "right" : "wrong");
        return false;
    }
    return true;
}

} // namespace

// Measures the connected load first and the queue cost second, on one broker and under one
// deadline, so time spent on the load is missing from the queue part.
bool runMemory(const Options& o)
{
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("memory: %s", error.c_str());
        return false;
    }
    // Sampled after the broker has started and before a driver exists, so that the difference to
    // the loaded size leaves out what was already resident.
    const long base = residentKb();
    long loaded = 0, stopped = 0;
    {
        // This scope destroys the load's driver before queueCost creates its own. The stopped size
        // is sampled inside it, while the driver object still exists.
        DriverUnderTest drv;
        if (!startLoad(o, drv, broker, deadline, "memory"))
            return false;
        loaded = residentKb();
        drv.stop();
        stopped = residentKb();
    }
    const int tags = o.sessions * o.tagsPerSession;
    result("memory.sessions", o.sessions);
    result("memory.tags", tags);
    result("memory.rss_baseline_kb", base);
    result("memory.rss_loaded_connected_kb", loaded);
    result("memory.rss_driver_kb", loaded - base);
    result("memory.rss_after_stop_kb", stopped);
    std::printf("\n| memory | resident |\n|---|---|\n| process before start | %ld KB |\n"
                "| %d sessions, %d tags, connected | %ld KB (+%ld KB) |\n| after stop | %ld KB |\n",
        base, o.sessions, tags, loaded, loaded - base, stopped);
    return queueCost(o, broker, deadline);
}

} // namespace e2e
