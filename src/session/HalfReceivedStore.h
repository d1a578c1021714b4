// Half-received QoS 2 messages of a persistent subscribing session, kept
// from one of the session's clients to the next.
//
// The client library hands a QoS 2 message over when the broker releases it
// with PUBREL. A message received (PUBREC sent) just before a connection
// ended is released on the next connection, which the session makes with a
// new client; a client without the message answers that PUBREL and delivers
// nothing. This store is the library's persistence for such sessions: it
// keeps the library's records of received messages in memory, so the next
// client restores them and delivers each on its release, once. Records of
// sent messages and of queued commands are not kept: what the driver sends
// again after a loss is the session's own decision (the offline buffer),
// never the library's.
#pragma once

#include <MQTTClientPersistence.h>

#include <cstddef>

#include "config/MqttGlobals.h"

// Whether the session's clients use the store: a subscribing session that
// keeps its broker session (CleanSession 0; a Sparkplug session is clean),
// under MQTT 3.1.1 or 3.1. Under MQTT 5 the library hands a QoS 2 message
// over as it arrives, so nothing waits for a release there.
bool keepsHalfReceived(const MqttSessionInfo& s, int mqttVersion);

// The persistence to create the session's clients with. One store per
// client identifier and server URI, as the library opens it, for the life
// of the process; the library clears it on a clean connect and removes each
// record when its message is delivered. The library's threads call it; one
// mutex guards every store.
MQTTClient_persistence* halfReceivedPersistence();

// Records held by the store of this client identifier and server URI; for
// tests.
std::size_t halfReceivedRecords(const char* clientId, const char* serverUri);
