// The hand-off of a subscribing session's arriving messages from the client
// library's receive thread to the session's own thread, which decodes them.
//
// The library has one receive thread for every client in the process, so
// messages decoded on it are decoded one session after the other: eight busy
// sessions are no faster than one. A subscribing session's thread has
// nothing else to do while connected, so it decodes its own messages, and
// the receive thread only queues them.
//
// Each session has a bounded queue (kHandoffMessages messages and
// kHandoffBytes payload bytes, whichever comes first; one message larger
// than the byte bound still goes into an empty queue). The queue is open
// while the session thread is in its connected phase; small messages may
// still be decoded on the receive thread (kInlineDecodeBytes). A message that
// finds it open and full makes the receive thread wait for room: that is the
// push-back, which in turn leaves the broker's data in the socket. A message
// that finds it closed (before the connected phase begins, while the client
// is torn down, for a publishing or Sparkplug session) is decoded on the
// receive thread as it comes. Either way a session's messages are decoded
// one at a time and in the order they arrived: the per-session `decoding`
// mutex is held across each decode and taken before the queue's lock is let
// go.
//
// Acknowledgement: the message callback returns once the message is queued,
// and the library then acknowledges it (PUBACK at QoS 1, PUBREC at QoS 2).
// So up to the queue's bound of a session's messages are acknowledged before
// they are decoded; a process that dies in that moment loses them as it would
// lose the values of a host queue it had not read. A stop therefore decodes
// what is still queued, whole, before the client goes (only the message being
// decoded when the stop comes is cut short, as one decoded on the receive
// thread always was, and the one the receive thread holds while it waits for
// room); a lost connection decodes what is queued, then marks the tags not
// topical.
//
// Memory: a queued message (MQTTAsync_message and payload) belongs to the
// queue from the callback on and is freed by whichever thread decodes or
// drops it. The queues are a static table, one per session position, for the
// library's lifetime.
#pragma once

#include <MQTTAsync.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

constexpr size_t kHandoffMessages = 64;
constexpr size_t kHandoffBytes = size_t { 16 } << 20;

// A message smaller than this that finds its session's queue empty and no
// decode of the session running is decoded on the receive thread at once:
// its decode costs less than waking the session thread (about 1,000 bytes,
// 50 tags: twice as fast inline). Larger ones are handed over.
constexpr size_t kInlineDecodeBytes = 4096;

// The receive thread (message callback): takes the message, queues it or
// decodes it, and frees it once decoded. `arrivedMs` is the arrival time the
// tags get.
void handOffMessage(int sessionIndex, MQTTAsync_message* message, int64_t arrivedMs);

// The receive thread (connection-lost callback): marks the session's tags
// not topical once every message that arrived before the loss is decoded.
void handOffLoss(int sessionIndex);

// The session thread, at the start of its connected phase.
void openHandoff(int sessionIndex);

// The session thread: decodes what is queued, until the queue is empty;
// returns how many it decoded.
size_t drainHandoff(int sessionIndex);

// The session thread: waits up to `bound` without sleeping for a message to
// be queued; true when one is. A stream's next message usually follows within
// microseconds, and looking for it costs less than sleeping and being woken.
bool awaitHandoff(int sessionIndex, std::chrono::microseconds bound);

// The session thread, at the end of its connected phase: decodes what is
// still queued, whole even during a stop; later arrivals are decoded on the
// receive thread.
void closeHandoff(int sessionIndex);
