// The client library's MQTT 5 reports for a session: the same events as
// SessionCallbacks.h, each carrying the broker's reason code, which every
// failure and disconnect line names.
//
// All of these run on the client library's own threads, never on the
// session thread; the context is the session's record in g_sessions. Like
// the 3.1.1 callbacks they take no driver lock.
#pragma once

#include <MQTTAsync.h>

#include "config/MqttRecords.h"

void onConnectSuccess5(void* context, MQTTAsync_successData5* response);
void onConnectFailure5(void* context, MQTTAsync_failureData5* response);
// Registered with MQTTAsync_setDisconnected on a v5 client: the broker sent
// DISCONNECT with a reason (session taken over, administrative action...).
// Logs the reason, then handles the loss as connectionLost does: the
// library calls nothing else for it.
void onDisconnected5(void* context, MQTTProperties* properties, enum MQTTReasonCodes reasonCode);

// Response options of a subscribe or publish call. Under MQTT 5 they carry
// callbacks that log a refusal with its reason (an ACL's 0x87 Not
// authorized); under 3.1.1 they are the library's initial values, as the
// driver has always passed.
MQTTAsync_responseOptions subscribeResponseOptions(MqttSessionInfo& session);
MQTTAsync_responseOptions publishResponseOptions(MqttSessionInfo& session);
