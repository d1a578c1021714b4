// Decoding arriving payloads into a subscribing session's tags.
#pragma once

// Finds every tag of the session in the payload (JSON path, "BINARY" slice,
// or the whole payload as one number), stores each value found as the tag's
// fresh current value and queues a copy; a tag not found gains quality bit
// 0x80. Client-library thread (message callback). The bytes need not be
// NUL-terminated and are not kept.
void applyPayloadToSession(int sessionIndex, const void* payload, int length);

// ORs the not-topical bit 0x40 into every tag of the session. Client-library
// thread (connection-lost callback).
void markSessionNotTopical(int sessionIndex);
