#include "SessionSend.h"

#include <MQTTAsync.h>

#include "config/MqttGlobals.h"

bool sendSessionMessageLocked(
    MqttSessionInfo& s, const std::string& topic, const std::string& payload, int qos, int retained)
{
    MQTTAsync client = s.client.load();
    if (!s.connected.load() || client == nullptr || MQTTAsync_isConnected(client) == 0)
        return false;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    const int rc
        = MQTTAsync_send(client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retained, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        gLogger.warn("[Session %s] publish to '%s' failed rc=%d", s.name.c_str(), topic.c_str(), rc);
        return false;
    }
    return true;
}
