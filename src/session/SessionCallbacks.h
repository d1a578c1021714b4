// The client library's reports for a session.
//
// All of these run on the client library's own threads (shared by every
// session), never on the session thread; the context is the session's record
// in g_sessions. The only driver locks they take are a subscribing
// session's hand-off lock and decoding mutex (InboundHandoff.h; the message
// callback waits on the first while the session's queue is full), the
// per-tag mutexes inside inbound decoding (g_tagMutexes) and the session's
// wake-slot mutex when they signal its thread (SessionWake.h). They
// never take clientMutex: publishing holds it around library calls, so a
// callback waiting for it could deadlock against the library's own lock.
#pragma once

#include <MQTTAsync.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/MqttRecords.h"

void onConnectSuccess(void* context, MQTTAsync_successData* response);
void onConnectFailure(void* context, MQTTAsync_failureData* response);
void connectionLost(void* context, char* cause);
int messageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message);

// Registered as the SSL options' ssl_error_cb, with the session's record as
// ssl_error_context: logs each of OpenSSL's queued errors for the attempt.
int onTlsError(const char* text, size_t length, void* context);

// The line that follows a "... failed rc=N" line: the library's
// own message (when it gave one) and what N means. Any thread.
void logFailureReason(const MqttSessionInfo& s, int code, const char* libraryMessage);

// Registered with MQTTAsync_setConnected. With the library's automatic
// reconnect off, every connection the session thread asks for is reported
// through onSuccess; the library can still connect a client once more by
// itself without one (seen after a fake broker's unexpected packets), and
// such a connection must count exactly like one, so that its loss is torn
// down like any other.
void onConnected(void* context, char* cause);

// Failure reports (onConnectFailure, onConnectFailure5) of the session's
// connect attempts so far. Counted on the library's threads, read by the
// session thread, which tries a refused connect again; a static table, so a
// late report never touches freed memory.
uint64_t connectFailureCount(int sessionIndex);

// What every failed connect attempt does after its lines are logged, under
// either protocol version: marks the session's tags not topical (unless the
// report is for a client the session thread has already cleared), counts the
// failure and wakes the session thread. The library's threads only.
void finishConnectFailure(MqttSessionInfo& s);
