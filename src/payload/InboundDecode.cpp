#include "InboundDecode.h"

#include <string>

#include "BinaryDecode.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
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
static void applyTagResult(int k, bool found, double value, const Arrival& arrival)
{
    MqttTagInfo& t = g_mqttTagArr[k];
    if (!found) {
        gLogger.warn("Locator '%s' not found in payload for tag '%s'", t.jsonPath, t.name);
        orQualityBits(k, TAG_QUALITY_NOT_IN_PAYLOAD);
        return;
    }
    storeArrival(k, value, arrival.now, arrival.maxQueueSize);
    logChange(t, value);
}

void applyPayloadToSession(int sessionIndex, const void* payload, int length)
{
    const MqttSessionInfo& s = g_sessions[sessionIndex];
    const std::string& text = payloadText(payload, length);
    const Arrival arrival { mqttGetTime(), s.maxQueueSize };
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
        applyTagResult(k, found, value, arrival);
    });
}

void markSessionNotTopical(int sessionIndex)
{
    std::shared_ptr<const SessionPlans> keep;
    forEachSessionTag(sessionPlan(sessionIndex, keep), sessionIndex,
                      [](int k, size_t) { orQualityBits(k, TAG_QUALITY_NOT_TOPICAL); });
}
