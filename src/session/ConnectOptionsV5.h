// The protocol version fields of one connection attempt.
//
// A broker's `ProtocolVersion` 4 (the default) asks for MQTT 3.1.1 and
// nothing else: the client library's default would retry a refused 3.1.1
// CONNECT as 3.1 on its own and report the answer to that retry, hiding the
// real refusal. The session thread asks for 3.1 only after the broker
// refused the protocol version itself. `ProtocolVersion` 5 asks for MQTT 5:
// clean start from `CleanSession`, `SessionExpiryInterval` as the session
// expiry property, and the MQTT 5 connect callbacks, which carry the
// broker's reason code.
#pragma once

#include <MQTTAsync.h>

#include "config/MqttRecords.h"

// The MQTTVERSION_ value of an attempt on the broker; `fallback31` after
// the broker refused 3.1.1 itself.
int attemptMqttVersion(const MqttBrokerInfo& broker, bool fallback31);

// The connect properties of an MQTT 5 attempt: the session expiry, held in
// storage of its own rather than the library's allocator (which tracks its
// blocks only once a client exists). MQTTAsync_connect copies them; the set
// must live until that call returns. Built in place on the session thread
// and never copied.
struct ConnectPropertySet {
    MQTTProperty entries[1] = {};
    MQTTProperties props = MQTTProperties_initializer;

    ConnectPropertySet() = default;
    ConnectPropertySet(const ConnectPropertySet&) = delete;
    ConnectPropertySet& operator=(const ConnectPropertySet&) = delete;
};

// Sets the version, clean-session/clean-start fields, v5 properties and
// the matching pair of connect callbacks on options that buildConnectOptions
// has filled. `mqttVersion` is a result of attemptMqttVersion.
void applyProtocolVersion(
    MQTTAsync_connectOptions& conn, ConnectPropertySet& props, const MqttSessionInfo& session, int mqttVersion);

// MQTTAsync_create, or for MQTT 5 MQTTAsync_createWithOptions with
// MQTTVERSION_5, which the library needs before a v5 connect. Without a
// persistence the client keeps nothing beyond its life; with one (the
// half-received store) it restores what the session's last client left.
int createSessionClient(MQTTAsync* handle, const char* uri, const char* clientId, int mqttVersion,
    MQTTClient_persistence* persistence = nullptr);
