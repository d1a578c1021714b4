// Decoding arriving payloads into a subscribing session's tags.
#pragma once

#include <cstdint>

// Finds every tag of the session in the payload (JSON path, "BINARY" slice,
// or the whole payload as one number), stores each value found as the tag's
// fresh current value and queues a copy; a tag not found gains quality bit
// 0x80. The values carry `arrivedMs` as their time. Called for one session
// by one thread at a time (InboundHandoff.h: the session thread, or the
// client library's receive thread). The bytes need not be NUL-terminated and
// are not kept.
// Once the driver stops, the rest of a message is dropped, so that a large
// message does not hold the stop; with `wholeAtStop` it is decoded whole all
// the same (an acknowledged message that waited in its session's queue).
void applyPayloadToSession(int sessionIndex, const void* payload, int length, int64_t arrivedMs, bool wholeAtStop);

// The same, at the current time.
void applyPayloadToSession(int sessionIndex, const void* payload, int length);

// ORs the not-topical bit 0x40 into every tag of the session. Any thread.
void markSessionNotTopical(int sessionIndex);
