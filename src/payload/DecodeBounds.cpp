#include "DecodeBounds.h"

#include <malloc.h>

#include "JsonIndex.h"
#include "LineThrottle.h"
#include "config/MqttGlobals.h"

namespace
{

std::atomic<bool> g_decodingStopped { false };

constexpr int64_t kOversizeLogIntervalMs = 10000;

// A text buffer larger than this is given back after its message.
constexpr size_t kKeptTextBytes = 1 << 20;

} // namespace

void stopInboundDecoding(bool stop) { g_decodingStopped.store(stop); }

const std::atomic<bool>& inboundDecodingStopped() { return g_decodingStopped; }

bool payloadOverSessionBound(int sessionIndex, int length, int64_t nowMs)
{
    const MqttSessionInfo& s = g_sessions[sessionIndex];
    if (s.maxPayloadSize <= 0 || length <= s.maxPayloadSize)
        return false;
    static LineThrottle throttle(kMaxSessions, kOversizeLogIntervalMs);
    uint64_t suppressed = 0;
    if (throttle.admit(static_cast<size_t>(sessionIndex), nowMs, suppressed)) {
        gLogger.warn("[Session %s] payload of %d bytes is over MaxPayloadSize %d: not decoded", s.name.c_str(), length,
            s.maxPayloadSize);
        if (suppressed > 0)
            gLogger.warn("[Session %s] %llu more payloads over MaxPayloadSize since the last line", s.name.c_str(),
                static_cast<unsigned long long>(suppressed));
    }
    return true;
}

void releaseLargeDecodeBuffers(std::string& text, JsonPayloadIndex& index)
{
    bool released = index.trim();
    if (text.capacity() > kKeptTextBytes) {
        std::string().swap(text);
        released = true;
    }
#if defined(__GLIBC__)
    // The allocator keeps freed blocks below its (grown) mmap threshold in
    // the heap; after a large message the process should shrink back.
    if (released)
        malloc_trim(0);
#endif
}
