// What bounds the decoding of one message: the session's MaxPayloadSize, the
// driver's stop, and the memory a large message leaves behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class JsonPayloadIndex;

// Set by the driver's stop before it waits for its threads, cleared by its
// start: a message being decoded is abandoned at the next step (between
// windows of the index, between tags), so that a stop never waits for a
// large decode. Offline tools never set it.
void stopInboundDecoding(bool stop);
const std::atomic<bool>& inboundDecodingStopped();

// True when the session bounds its payloads (MaxPayloadSize above 0) and
// `length` is larger; the warning is written then, at most once per session
// per interval with a count of the messages held back. Receive thread.
bool payloadOverSessionBound(int sessionIndex, int length, int64_t nowMs);

// Gives back the text buffer and the index tables a large message grew.
void releaseLargeDecodeBuffers(std::string& text, JsonPayloadIndex& index);
