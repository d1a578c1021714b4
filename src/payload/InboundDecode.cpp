#include "InboundDecode.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "BinaryDecode.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionCounters.h"
#include "SessionPlans.h"
#include "config/TagValue.h"
#include "JsonIndex.h"
#include "JsonPath.h"
#include "NumberText.h"
#include "tags/TagQueues.h"

namespace {

// "RAW" and any other word read the whole payload as one number.
bool locateValue(PayloadKind kind, const MqttTagInfo& t, const std::string& text, double& out)
{
    switch (kind) {
    case PayloadKind::Json:
        return extractJsonPathValue(text, t.jsonPath, out);
    case PayloadKind::Binary: {
        // A slice that is not wholly inside the payload is no value at all.
        const int len = static_cast<int>(text.size());
        if (!binarySliceInPayload(len, t.byteOffset, t.length))
            return false;
        out = decodeBinary(reinterpret_cast<const unsigned char*>(text.data()), len, t.byteOffset, t.length);
        return true;
    }
    case PayloadKind::Raw:
    case PayloadKind::Other:
        break;
    }
    return parseNumberText(text.c_str(), out); // the text ends at its first NUL byte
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

// What one message did to its session's tags, counted on the receive
// thread and added to the session's counters once per message.
struct Tally {
    uint64_t queued = 0;
    uint64_t dropped = 0;
    uint64_t notFound = 0;
    uint64_t found = 0;
    int lastMissing = -1; // the tag of the last lookup that found nothing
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
    const Arrived outcome = storeArrival(k, value, arrival.now, arrival.maxQueueSize);
    tally.queued += outcome != Arrived::StoredOnly;
    tally.dropped += outcome == Arrived::QueuedDroppingOldest;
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

void applyPayloadToSession(int sessionIndex, const void* payload, int length)
{
    MqttSessionInfo& s = g_sessions[sessionIndex];
    const std::string& text = payloadText(payload, length);
    const Arrival arrival { mqttGetTime(), s.maxQueueSize };
    Tally tally;
    std::shared_ptr<const SessionPlans> keep;
    const SessionPlan* plan = sessionPlan(sessionIndex, keep);
    // With the load's plan, one index over a JSON payload answers every
    // tag's path exactly as the scan would.
    JsonPayloadIndex* index = nullptr;
    if (plan != nullptr && s.payload == PayloadKind::Json) {
        index = &threadJsonIndex();
        index->reset(text, keep->keys);
    }
    forEachSessionTag(plan, sessionIndex, [&](int k, size_t i) {
        double value = 0.0;
        const bool found = index ? lookupPath(*index, plan->keyPaths[i], text, value)
                                 : locateValue(s.payload, g_mqttTagArr[k], text, value);
        applyTagResult(k, found, value, arrival, tally);
    });
    countMessage(s, tally, arrival.now);
}

void markSessionNotTopical(int sessionIndex)
{
    std::shared_ptr<const SessionPlans> keep;
    forEachSessionTag(sessionPlan(sessionIndex, keep), sessionIndex,
                      [](int k, size_t) { orQualityBits(k, TAG_QUALITY_NOT_TOPICAL); });
}
