// The host's four tag operations.
//
// A tag's current value is its record's `data`, read and written field by
// field with whole-field atomics and no lock. Arrivals are queued by the
// inbound decoder under the tag's mutex; readTagBuffer takes them all at once.
#include <utility>

#include "MQTTDriver.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "session/SessionPublish.h"
#include "session/SessionWake.h"
#include "tags/TagQueues.h"

static bool validTagIndex(int index) { return index >= 0 && index < tagCount(); }

// Under g_configLock (shared) from the index check to the end of the
// publish, so a load of the next start cannot rewrite the records it reads.
static int storeHostWrite(int index, double value)
{
    SharedLock config(g_configLock);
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

int MQTT_Driver::readTagBuffer(int index, std::vector<ExternTagData>& out)
{
    out.clear();
    if (index < 0 || index >= tagCount())
        return -1;
    TagQueue taken;
    if (!takeTagQueue(index, out, taken))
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
    if (session.dir != SessionDirection::Publish)
        return;
    if (session.publishMode == 0)
        publishSessionNow(s);
    else if (session.publishMode == 1)
        wakeOnWrite(s); // its thread publishes the change at its next poll
}
