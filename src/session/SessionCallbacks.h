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

void onConnectSuccess(void* context, MQTTAsync_successData* response);
void onConnectFailure(void* context, MQTTAsync_failureData* response);
void connectionLost(void* context, char* cause);
int messageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message);

// Registered with MQTTAsync_setConnected: a connection that the library made
// by itself (its automatic reconnect retrying a failed first connect) calls
// no onSuccess, yet must count exactly like one.
void onConnected(void* context, char* cause);
