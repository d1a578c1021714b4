// The host's four tag operations.
//
// A tag's current value is its record's `data`, read and written field by
// field with whole-field atomics and no lock. Arrivals are queued by the
// inbound decoder under the tag's mutex; readTagBuffer takes them all at once.
#include <utility>

#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "driver/MQTTDriver.h"
#include "payload/SessionPublish.h"
#include "session/SessionWake.h"
#include "TagQueues.h"

// Longest queue readTagBuffer copies while it holds the tag's mutex.
static constexpr size_t kCopyOutLimit = 256;

static bool validTagIndex(int index) { return index >= 0 && index < tagCount(); }

// Under g_configLock (shared) from the index check to the end of the
// publish, so a load of the next start cannot rewrite the records it reads.
static int storeHostWrite(int index, double value)
{
    std::shared_lock<std::shared_mutex> config(g_configLock);
    if (!validTagIndex(index))
        return -1;
    storeFreshTagData(g_mqttTagArr[index], value, mqttGetTime());
    MQTT_Driver::manualPublishOnWrite(index);
    return 0;
}

int MQTT_Driver::readTag(int index, ExternTagData* out)
{
    if (out == nullptr)
        return -1;
    if (!validTagIndex(index))
        return -1;
    *out = loadTagData(g_mqttTagArr[index]);
    return 0;
}

int MQTT_Driver::writeTag(int index, ExternTagData* in)
{
    if (in == nullptr)
        return -1;
    return storeHostWrite(index, in->value);
}

int MQTT_Driver::writeTagBuffer(int index, const std::vector<ExternTagData>& in)
{
    if (!validTagIndex(index))
        return -1;
    if (in.empty())
        return -1;
    return storeHostWrite(index, in.front().value);
}

// Takes the queue under the tag's mutex: a short queue is copied out and
// keeps its storage for the decoder's next appends; a long one changes hands
// whole, so the decoder never waits for a long copy.
static bool takeQueued(int index, std::vector<ExternTagData>& out, TagQueue& taken)
{
    std::shared_lock<std::shared_mutex> tables(g_tagQueuesLock);
    if (index >= tagQueueCount())
        return false;
    std::lock_guard<std::mutex> lock(g_tagMutexes[index]);
    TagQueue& q = g_tagBuffers[index];
    if (q.size() > kCopyOutLimit) {
        taken.swap(q);
        return true;
    }
    out.resize(q.size());
    q.copyTo(out.data());
    q.clear();
    return true;
}

int MQTT_Driver::readTagBuffer(int index, std::vector<ExternTagData>& out)
{
    out.clear();
    if (index < 0 || index >= tagCount())
        return -1;
    TagQueue taken;
    if (!takeQueued(index, out, taken))
        return -1;
    if (!taken.empty()) {
        out.resize(taken.size());
        taken.copyTo(out.data());
    }
    if (out.empty()) {
        out.push_back(loadTagData(g_mqttTagArr[index]));
        return 1;
    }
    return static_cast<int>(out.size());
}

void MQTT_Driver::manualPublishOnWrite(int index)
{
    const int s = g_mqttTagArr[index].sessionIndex;
    if (s < 0 || s >= sessionCount())
        return;
    const MqttSessionInfo& session = g_sessions[s];
    if (session.direction != "PUB")
        return;
    if (session.publishMode == 0)
        publishSessionNow(s);
    else if (session.publishMode == 1)
        wakeOnWrite(s); // its thread publishes the change at its next poll
}
