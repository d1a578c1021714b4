// bench_e2e inbound-sessions: the aggregate rate at which N subscribing
// sessions of one driver decode N streams at once, one publisher per
// session, against one session alone on one stream. Every session has the
// same tags (--tags, flat layout, QoS 0) on its own topic of its own broker:
// one mosquitto (one thread) forwards about 22,000 messages of 10 KB a
// second here to eight mosquitto_sub at once, less than two driver sessions
// decode, so a shared broker would measure the broker. Each tag keeps
// at most 1000 queued values (older ones are dropped, as with a host that
// reads less often than values arrive): unbounded queues would grow by
// gigabytes over a run, and the page faults of that growth, not the decode,
// would set the pace.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

namespace e2e
{

namespace
{

std::string topicOf(int session) { return "bench/in/s" + std::to_string(session); }

// Tags decoded per session: all of the payload's, or fewer for the floor
// of the client library's own receive path (MQTT_SESSION_TAGS).
int sessionTags()
{
    const char* v = std::getenv("MQTT_SESSION_TAGS");
    return v != nullptr && std::atoi(v) > 0 ? std::min(std::atoi(v), g_fields) : g_fields;
}

std::string sessionsXml(const std::vector<std::unique_ptr<BenchBroker>>& brokers)
{
    const int sessions = static_cast<int>(brokers.size());
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/><BrokerList>";
    for (int i = 0; i < sessions; ++i)
        xml += "<Broker Name=\"B" + std::to_string(i) + "\" Host=\"127.0.0.1\" Port=\""
            + std::to_string(brokers[static_cast<size_t>(i)]->port()) + "\" ReconnectInterval=\"1\"/>";
    xml += "</BrokerList><SessionList>";
    for (int i = 0; i < sessions; ++i)
        xml += "<Session Name=\"s" + std::to_string(i) + "\" Direction=\"SUB\" Broker=\"B" + std::to_string(i)
            + "\" Topic=\"" + topicOf(i) + "\" ClientId=\"bench-drv-s" + std::to_string(i)
            + "\" PayloadType=\"JSON\" MaxQueueSize=\"1000\" QoS=\"0\"/>";
    xml += "</SessionList><Tags>";
    for (int i = 0; i < sessions; ++i)
        for (int j = 0; j < sessionTags(); ++j)
            xml += tagXml(
                "s" + std::to_string(i) + "t" + std::to_string(j), "s" + std::to_string(i), inboundPath(false, j), 0);
    return xml + "</Tags></Options>";
}

// One run: every session's publisher starts together; the rate is all
// messages decoded over the time from the first publish to the last decode.
// 0 when a session did not get its whole stream within the bound.
double sessionsRun(const Options& o, const std::vector<std::unique_ptr<BenchBroker>>& brokers, const Deadline& deadline)
{
    const int sessions = static_cast<int>(brokers.size());
    std::vector<uint64_t> base(static_cast<size_t>(sessions));
    for (int i = 0; i < sessions; ++i)
        base[static_cast<size_t>(i)] = g_sessions[i].receiveCount.load();
    const int tags = sessionTags();
    const double lastValue = inboundValue(o.count - 1, tags - 1);
    const double rcv0 = threadCpuSeconds("MQTTAsync_rcv");
    std::vector<std::unique_ptr<Publisher>> pubs;
    for (int i = 0; i < sessions; ++i)
        pubs.push_back(
            std::make_unique<Publisher>(o, *brokers[static_cast<size_t>(i)], "flat", 0, topicOf(i), o.client));
    const bool all = pollUntil(
        [&] {
            for (int i = 0; i < sessions; ++i) {
                const int lastTag = i * tags + tags - 1;
                if (g_sessions[i].receiveCount.load() - base[static_cast<size_t>(i)] < static_cast<uint64_t>(o.count)
                    || loadTagValue(g_mqttTagArr[lastTag]) != lastValue)
                    return false;
            }
            return true;
        },
        deadline, deadline.secondsLeft(), 200);
    const int64_t end = nowNs();
    const double rcv = threadCpuSeconds("MQTTAsync_rcv") - rcv0;
    int64_t first = 0;
    for (auto& p : pubs) {
        const PublisherReport r = p->collect(deadline);
        if (!r.ok)
            return 0;
        first = first == 0 ? r.firstNs : std::min(first, r.firstNs);
    }
    if (!all) {
        note("sessions=%d: not every session decoded its %ld messages", sessions, o.count);
        return 0;
    }
    // The client library's one receive thread reads every session's socket.
    const double seconds = static_cast<double>(end - first) / 1e9;
    note("sessions=%d: receive thread busy %.0f%%", sessions, 100 * rcv / seconds);
    return perSecond(o.count * sessions, first, end);
}

double medianRate(const Options& o, int sessions, const std::string& tag)
{
    const Deadline deadline(o.timeLimit);
    std::vector<std::unique_ptr<BenchBroker>> brokers;
    for (int i = 0; i < sessions; ++i) {
        brokers.push_back(std::make_unique<BenchBroker>(o.supportBroker));
        std::string error;
        if (!brokers.back()->start(error)) {
            note("%s: %s", tag.c_str(), error.c_str());
            return 0;
        }
    }
    DriverUnderTest drv;
    if (!drv.start(sessionsXml(brokers), sessions * sessionTags(), deadline) || !drv.allConnected(deadline, 20)) {
        note("%s: the driver's sessions did not connect and subscribe", tag.c_str());
        return 0;
    }
    std::vector<double> rates;
    for (int rep = 0; rep < o.reps; ++rep) {
        const double r = sessionsRun(o, brokers, deadline);
        note("%s run %d: %.0f msg/s decoded in all", tag.c_str(), rep + 1, r);
        if (r > 0)
            rates.push_back(r);
    }
    drv.stop();
    return rates.size() == static_cast<size_t>(o.reps) ? median(rates) : 0;
}

} // namespace

bool runInboundSessions(const Options& o)
{
    const std::string tag = "inbound_sessions.t" + std::to_string(o.tags);
    std::vector<double> rates;
    for (int n : o.subscribers) {
        const double r = medianRate(o, n, tag + ".n" + std::to_string(n));
        result(tag + ".n" + std::to_string(n) + ".msgs_per_s", r);
        rates.push_back(r);
    }
    const double one = rates.empty() ? 0 : rates.front();
    std::printf("\n| %-12s | %16s | %10s |\n|%s|%s|%s|\n", "sessions", "decoded msg/s", "vs first",
        std::string(14, '-').c_str(), std::string(18, '-').c_str(), std::string(12, '-').c_str());
    for (size_t i = 0; i < rates.size(); ++i) {
        const double ratio = one > 0 ? rates[i] / one : 0;
        std::printf("| %-12d | %16.0f | %10.2f |\n", o.subscribers[i], rates[i], ratio);
        result(tag + ".n" + std::to_string(o.subscribers[i]) + ".ratio", ratio);
    }
    std::printf("\n");
    return std::all_of(rates.begin(), rates.end(), [](double r) { return r > 0; });
}

} // namespace e2e
