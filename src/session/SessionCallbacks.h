// The client library's reports for a session.
//
// All of these run on the client library's own threads (shared by every
// session), never on the session thread; the context is the session's record
// in g_sessions. The only driver locks they take are the per-tag mutexes
// inside inbound decoding (g_tagMutexes) and the session's wake-slot mutex
// when they signal its thread (SessionWake.h), each alone and briefly. They
// never take clientMutex: publishing holds it around library calls, so a
// callback waiting for it could deadlock against the library's own lock.
#pragma once

#include <MQTTAsync.h>

#include <cstddef>
#include <string>

#include "config/MqttRecords.h"

void onConnectSuccess(void* context, MQTTAsync_successData* response);
void onConnectFailure(void* context, MQTTAsync_failureData* response);
void connectionLost(void* context, char* cause);
int messageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message);

// Registered as the SSL options' ssl_error_cb, with the session's record as
// ssl_error_context: logs each of OpenSSL's queued errors for the attempt.
int onTlsError(const char* text, size_t length, void* context);

// What a return code of the client library means: the MQTT 3.1.1 CONNACK
// codes 1..5 in words, a negative code as the library's own error text.
std::string returnCodeMeaning(int code);

// The line that follows a specified "... failed rc=N" line: the library's
// own message (when it gave one) and what N means. Any thread.
void logFailureReason(const MqttSessionInfo& s, int code, const char* libraryMessage);

// Registered with MQTTAsync_setConnected: a connection that the library made
// by itself (its automatic reconnect retrying a failed first connect) calls
// no onSuccess, yet must count exactly like one.
void onConnected(void* context, char* cause);
