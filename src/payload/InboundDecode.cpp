#include "InboundDecode.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BinaryDecode.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionCounters.h"
#include "config/SessionPlans.h"
#include "config/TagValue.h"
#include "JsonIndex.h"
#include "JsonPath.h"
#include "tags/TagQueues.h"

namespace {

enum class PayloadForm { Json, Binary, Number };

PayloadForm formOf(const MqttSessionInfo& s)
{
    if (s.payloadType == "JSON")
        return PayloadForm::Json;
    if (s.payloadType == "BINARY")
        return PayloadForm::Binary;
    return PayloadForm::Number;
}

// The whole payload as one number; the text ends at its first NUL byte.
bool wholePayloadNumber(const std::string& text, double& out)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin)
        return false;
    out = v;
    return true;
}

bool locateValue(PayloadForm form, const MqttTagInfo& t, const std::string& text, double& out)
{
    switch (form) {
    case PayloadForm::Json:
        return extractJsonPathValue(text, t.jsonPath, out);
    case PayloadForm::Binary: {
        // A slice that is not wholly inside the payload is no value at all.
        const int len = static_cast<int>(text.size());
        if (!binarySliceInPayload(len, t.byteOffset, t.length))
            return false;
        out = decodeBinary(reinterpret_cast<const unsigned char*>(text.data()), len, t.byteOffset, t.length);
        return true;
    }
    case PayloadForm::Number:
        break;
    }
    return wholePayloadNumber(text, out);
}

// What one message did to its session's tags, counted on the receive
// thread and added to the session's counters once per message.
struct Tally {
    uint64_t queued = 0;
    uint64_t dropped = 0;
    uint64_t notFound = 0;
    uint64_t found = 0;
    int lastMissing = -1; // the tag of the last lookup that found nothing
};

void storeArrival(int k, double value, int64_t now, int maxQueueSize, Tally& tally)
{
    MqttTagInfo& t = g_mqttTagArr[k];
    if (k >= tagQueueCount()) {
        storeFreshTagData(t, value, now);
        return;
    }
    std::lock_guard<std::mutex> lock(g_tagMutexes[k]);
    storeFreshTagData(t, value, now);
    TagQueue& q = g_tagBuffers[k];
    if (maxQueueSize > 0 && q.size() >= static_cast<size_t>(maxQueueSize)) {
        q.pop_front();
        ++tally.dropped;
    }
    q.push_back(ExternTagData { value, 0, now }); // what was just stored
    ++tally.queued;
}

void orQualityBits(int k, uint8_t bits)
{
    if (k >= tagQueueCount()) {
        orTagQuality(g_mqttTagArr[k], bits);
        return;
    }
    std::lock_guard<std::mutex> lock(g_tagMutexes[k]);
    orTagQuality(g_mqttTagArr[k], bits);
}

void logChange(MqttTagInfo& t, double value)
{
    const double last = loadLastValue(t);
    if (!(last != value))
        return;
    if (debugLogging())
        gLogger.debug("[TAG] %s (path=%s) changed %.6g -> %.6g", t.name, t.jsonPath, last, value);
    storeLastValue(t, value);
}

// What every tag of one message shares: its arrival time and its session's
// queue bound.
struct Arrival {
    int64_t now;
    int maxQueueSize;
};

// The payload as text for the lookups. The receive thread decodes every
// session's messages, so one buffer per thread keeps its capacity instead of
// allocating per message.
const std::string& payloadText(const void* payload, int length)
{
    thread_local std::string text;
    text.assign(static_cast<const char*>(payload), length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

} // namespace

// One tag's outcome: the value stored and queued, or the not-found mark.
static void applyTagResult(int k, bool found, double value, const Arrival& arrival, Tally& tally)
{
    MqttTagInfo& t = g_mqttTagArr[k];
    if (!found) {
        gLogger.warn("Locator '%s' not found in payload for tag '%s'", t.jsonPath, t.name);
        orQualityBits(k, TAG_QUALITY_NOT_IN_PAYLOAD);
        ++tally.notFound;
        tally.lastMissing = k;
        return;
    }
    ++tally.found;
    storeArrival(k, value, arrival.now, arrival.maxQueueSize, tally);
    logChange(t, value);
}

// The message's share of the session's counters, and its last not-found
// line as the session's last error.
static void countMessage(MqttSessionInfo& s, const Tally& tally, int64_t now)
{
    SessionCounters& c = s.counters;
    if (tally.queued != 0)
        countUp(c.valuesQueued, tally.queued);
    if (tally.dropped != 0)
        countUp(c.valuesDropped, tally.dropped);
    if (tally.notFound == 0)
        return;
    countUp(c.pathsNotFound, tally.notFound);
    if (tally.found == 0)
        countUp(c.undecodable);
    const MqttTagInfo& t = g_mqttTagArr[tally.lastMissing];
    char line[LastErrorLine::kCapacity];
    std::snprintf(line, sizeof line, "Locator '%s' not found in payload for tag '%s'", t.jsonPath, t.name);
    c.lastError.record(line, now);
}

// With the load's plan: only the session's own tags, and for JSON one index
// over the payload that answers every tag's path exactly as the scan would.
static void applyWithPlan(const SessionPlans& plans, const SessionPlan& plan, PayloadForm form,
                          const std::string& text, const Arrival& arrival, Tally& tally)
{
    JsonPayloadIndex* index = nullptr;
    if (form == PayloadForm::Json) {
        index = &threadJsonIndex();
        index->reset(text, plans.keys);
    }
    for (size_t i = 0; i < plan.tags.size(); ++i) {
        const int k = plan.tags[i];
        double value = 0.0;
        const bool found = index ? lookupPath(*index, plan.keyPaths[i], text, value)
                                 : locateValue(form, g_mqttTagArr[k], text, value);
        applyTagResult(k, found, value, arrival, tally);
    }
}

void applyPayloadToSession(int sessionIndex, const void* payload, int length)
{
    MqttSessionInfo& s = g_sessions[sessionIndex];
    const std::string& text = payloadText(payload, length);
    const PayloadForm form = formOf(s);
    const Arrival arrival { mqttGetTime(), s.maxQueueSize };
    Tally tally;
    std::shared_ptr<const SessionPlans> keep;
    if (const SessionPlan* plan = sessionPlan(sessionIndex, keep)) {
        applyWithPlan(*keep, *plan, form, text, arrival, tally);
        countMessage(s, tally, arrival.now);
        return;
    }
    const int tags = tagCount();
    for (int k = 0; k < tags; ++k) {
        if (g_mqttTagArr[k].sessionIndex != sessionIndex)
            continue;
        double value = 0.0;
        const bool found = locateValue(form, g_mqttTagArr[k], text, value);
        applyTagResult(k, found, value, arrival, tally);
    }
    countMessage(s, tally, arrival.now);
}

void markSessionNotTopical(int sessionIndex)
{
    std::shared_ptr<const SessionPlans> keep;
    if (const SessionPlan* plan = sessionPlan(sessionIndex, keep)) {
        for (int k : plan->tags)
            orQualityBits(k, TAG_QUALITY_NOT_TOPICAL);
        return;
    }
    const int tags = tagCount();
    for (int k = 0; k < tags; ++k)
        if (g_mqttTagArr[k].sessionIndex == sessionIndex)
            orQualityBits(k, TAG_QUALITY_NOT_TOPICAL);
}
