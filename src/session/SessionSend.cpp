/*
 * Checks the connection, hands one message to the client library and counts the outcome as payload
 * bytes or a refusal.
 */
#include "SessionSend.h"

#include "SessionCallbacksV5.h"

#include <MQTTAsync.h>

#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"

bool sendSessionMessageLocked(
    MqttSessionInfo& s, const std::string& topic, const std::string& payload, int qos, int retained)
{
    MQTTAsync client = s.client.load();
    // The library is asked too, as it can notice a lost connection before the session's flag
    // changes.
    if (!s.connected.load() || client == nullptr || MQTTAsync_isConnected(client) == 0) {
        countUp(s.counters.publishRefusals);
        return false;
    }
    MQTTAsync_responseOptions opts = publishResponseOptions(s);
    // The explicit length lets binary payloads contain zero bytes.
    const int rc
        = MQTTAsync_send(client, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retained, &opts);
    // Success means accepted for sending, not received by the broker.
    if (rc != MQTTASYNC_SUCCESS) {
        sessionProblem(
            s, OrvikLogger::Warn, "[Session %s] publish to '%s' failed rc=%d", s.name.c_str(), topic.c_str(), rc);
        countUp(s.counters.publishRefusals);
        return false;
    }
    // Excludes topic and packet header; publishCount is left to the caller.
    countUp(s.counters.bytesOut, payload.size());
    return true;
}
