// bench_e2e inbound-sessions: the aggregate rate at which N subscribing
// sessions of one driver decode N streams at once, one publisher per
// session, against one session alone on one stream. Every session has the
// same tags (--tags, flat layout, QoS 0) on its own topic.

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

std::string sessionsXml(int port, int sessions)
{
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port) + "<SessionList>";
    for (int i = 0; i < sessions; ++i)
        xml += "<Session Name=\"s" + std::to_string(i) + "\" Direction=\"SUB\" Broker=\"B\" Topic=\"" + topicOf(i)
            + "\" ClientId=\"bench-drv-s" + std::to_string(i)
            + "\" PayloadType=\"JSON\" MaxQueueSize=\"0\" QoS=\"0\"/>";
    xml += "</SessionList><Tags>";
    for (int i = 0; i < sessions; ++i)
        for (int j = 0; j < g_fields; ++j)
            xml += tagXml(
                "s" + std::to_string(i) + "t" + std::to_string(j), "s" + std::to_string(i), inboundPath(false, j), 0);
    return xml + "</Tags></Options>";
}

// One run: every session's publisher starts together; the rate is all
// messages decoded over the time from the first publish to the last decode.
// 0 when a session did not get its whole stream within the bound.
double sessionsRun(const Options& o, const BenchBroker& broker, int sessions, const Deadline& deadline)
{
    std::vector<uint64_t> base(static_cast<size_t>(sessions));
    for (int i = 0; i < sessions; ++i)
        base[static_cast<size_t>(i)] = g_sessions[i].receiveCount.load();
    const double lastValue = inboundValue(o.count - 1, g_fields - 1);
    std::vector<std::unique_ptr<Publisher>> pubs;
    for (int i = 0; i < sessions; ++i)
        pubs.push_back(std::make_unique<Publisher>(o, broker, "flat", 0, topicOf(i), o.client));
    const bool all = pollUntil(
        [&] {
            for (int i = 0; i < sessions; ++i) {
                const int lastTag = i * g_fields + g_fields - 1;
                if (g_sessions[i].receiveCount.load() - base[static_cast<size_t>(i)] < static_cast<uint64_t>(o.count)
                    || loadTagValue(g_mqttTagArr[lastTag]) != lastValue)
                    return false;
            }
            return true;
        },
        deadline, deadline.secondsLeft(), 200);
    const int64_t end = nowNs();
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
    return perSecond(o.count * sessions, first, end);
}

double medianRate(const Options& o, int sessions, const std::string& tag)
{
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("%s: %s", tag.c_str(), error.c_str());
        return 0;
    }
    DriverUnderTest drv;
    if (!drv.start(sessionsXml(broker.port(), sessions), sessions * g_fields, deadline)
        || !drv.allConnected(deadline, 20)) {
        note("%s: the driver's sessions did not connect and subscribe", tag.c_str());
        return 0;
    }
    std::vector<double> rates;
    for (int rep = 0; rep < o.reps; ++rep) {
        const double r = sessionsRun(o, broker, sessions, deadline);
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
