// What the wire can carry: values that MQTT or a server URI cannot hold are
// refused at load rather than sent cut short.
//
// MQTT writes every text (topic, client id, user name, password, will topic
// and will payload) behind a 16-bit length and the keep-alive as a 16-bit
// number, so a longer value wraps: a 65,536-byte topic arrives as another,
// empty topic with the text in the payload, a KeepAlive of 65537 becomes 1 s.
// A host name is at most 253 bytes (the longest name DNS resolves).
#pragma once

#include <string>

#include "MqttRecords.h"

constexpr int kMaxMqttTextBytes = 65535;
constexpr int kMaxKeepAliveSeconds = 65535;
constexpr int kMaxHostBytes = 253;

// Why the broker cannot be used ("KeepAlive 65536 is over 65535, ..."), naming
// the attribute; empty when it can.
std::string brokerRefusal(const MqttBrokerInfo& broker);

// Why the session cannot be used, naming the attribute; empty when it can.
// Never quotes the value itself (it may be the password).
std::string sessionRefusal(const MqttSessionInfo& session);
