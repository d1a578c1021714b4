#include "InboundDecode.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "BinaryDecode.h"
#include "DecodeBounds.h"
#include "JsonIndex.h"
#include "JsonPath.h"
#include "LineThrottle.h"
#include "NumberText.h"
#include "SessionPlans.h"
#include "config/Clock.h"
#include "config/DriverXmlLoader.h"
#include "config/MqttGlobals.h"
#include "config/SessionCounters.h"
#include "config/TagValue.h"
#include "tags/TagQueues.h"

namespace
{

// "RAW", any other word and a subscribing SPARKPLUG session (whose word
// means something only for publishing) read the whole payload as one number.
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
    case PayloadKind::Sparkplug:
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

// How many tags ahead of its store a tag's value fields and queue slot are
// asked for (prefetchArrival).
constexpr size_t kPrefetchAhead = 8;

// What every tag of one message shares: its arrival time and its session's
// queue bound.
struct Arrival {
    int64_t now;
    int maxQueueSize;
    const std::atomic<bool>* stop; // the rest of the message is dropped once set; null: never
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
std::string& payloadText(const void* payload, int length)
{
    thread_local std::string text;
    text.assign(static_cast<const char*>(payload), length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

// The not-found warning, at most once per tag per interval: any publisher
// could otherwise write one line per tag per message. The line after a
// quiet interval says how many were held back before it. Receive thread
// (and offline tools); the throttle's slots are atomics.
constexpr int64_t kNotFoundLogIntervalMs = 10000;

void warnNotFound(int k, const MqttTagInfo& t, int64_t now)
{
    static LineThrottle throttle(kMaxTags, kNotFoundLogIntervalMs);
    static std::atomic<uint64_t> throttleLoad { 0 };
    const uint64_t load = configLoadCount();
    if (throttleLoad.exchange(load) != load)
        throttle.clear(); // the positions name other tags now
    uint64_t suppressed = 0;
    if (!throttle.admit(static_cast<size_t>(k), now, suppressed))
        return;
    gLogger.warn("Locator '%s' not found in payload for tag '%s'", t.jsonPath, t.name);
    if (suppressed > 0)
        gLogger.warn("Tag '%s': %llu more not-found lines suppressed since the last one", t.name,
            static_cast<unsigned long long>(suppressed));
}

void markSessionTags(int sessionIndex, uint8_t bits)
{
    std::shared_ptr<const SessionPlans> keep;
    forEachSessionTag(sessionPlan(sessionIndex, keep), sessionIndex, [bits](int k, size_t) { orQualityBits(k, bits); });
}

} // namespace

// One tag's outcome: the value stored and queued, or the not-found mark.
static void applyTagResult(int k, bool found, double value, const Arrival& arrival, Tally& tally)
{
    MqttTagInfo& t = g_mqttTagArr[k];
    if (!found) {
        warnNotFound(k, t, arrival.now);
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
// line as the session's last error (kept whatever the log's throttle let
// through).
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

// With the load's plan, one index over a JSON payload answers every tag's
// path exactly as the scan would. Once the driver stops, the rest of the
// message is dropped.
static void decodeText(int sessionIndex, const std::string& text, const Arrival& arrival, Tally& tally)
{
    const MqttSessionInfo& s = g_sessions[sessionIndex];
    std::shared_ptr<const SessionPlans> keep;
    const SessionPlan* plan = sessionPlan(sessionIndex, keep);
    JsonPayloadIndex* index = nullptr;
    if (plan != nullptr && s.payload == PayloadKind::Json) {
        index = &threadJsonIndex();
        index->reset(text, keep->keys, arrival.stop);
    }
    forEachSessionTag(plan, sessionIndex, [&](int k, size_t i) {
        if (arrival.stop != nullptr && arrival.stop->load(std::memory_order_relaxed))
            return false;
        if (plan != nullptr && i + kPrefetchAhead < plan->tags.size())
            prefetchArrival(plan->tags[i + kPrefetchAhead]);
        double value = 0.0;
        const bool found = index ? lookupPath(*index, plan->keyPaths[i], text, value)
                                 : locateValue(s.payload, g_mqttTagArr[k], text, value);
        applyTagResult(k, found, value, arrival, tally);
        return true;
    });
}

void applyPayloadToSession(int sessionIndex, const void* payload, int length)
{
    applyPayloadToSession(sessionIndex, payload, length, mqttGetTime(), false);
}

void applyPayloadToSession(int sessionIndex, const void* payload, int length, int64_t arrivedMs, bool wholeAtStop)
{
    MqttSessionInfo& s = g_sessions[sessionIndex];
    const Arrival arrival { arrivedMs, s.maxQueueSize, wholeAtStop ? nullptr : &inboundDecodingStopped() };
    if (payloadOverSessionBound(sessionIndex, length, arrival.now)) {
        markSessionTags(sessionIndex, TAG_QUALITY_NOT_IN_PAYLOAD);
        countUp(s.counters.undecodable); // no tag got a value from it
        return;
    }
    std::string& text = payloadText(payload, length);
    Tally tally;
    decodeText(sessionIndex, text, arrival, tally);
    countMessage(s, tally, arrival.now);
    releaseLargeDecodeBuffers(text, threadJsonIndex());
}

void markSessionNotTopical(int sessionIndex) { markSessionTags(sessionIndex, TAG_QUALITY_NOT_TOPICAL); }
