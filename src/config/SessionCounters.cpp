#include "SessionCounters.h"

namespace
{

// A reader gives up after this many copies that overlapped a write; a line
// is rewritten only when the session logs another warning, so two in a row
// already mean a storm of them.
constexpr int kReadAttempts = 8;

} // namespace

void LastErrorLine::record(const char* text, int64_t wallMs)
{
    if (text == nullptr)
        return;
    if (writing_.exchange(true, std::memory_order_acquire))
        return;
    const uint32_t start = sequence_.load(std::memory_order_relaxed);
    sequence_.store(start + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    size_t length = 0;
    while (length + 1 < kCapacity && text[length] != '\0')
        ++length;
    // A cut line ends before a character, never inside one, so the
    // document stays valid UTF-8 when the line was.
    if (text[length] != '\0')
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    for (size_t n = 0; n < length; ++n)
        text_[n].store(text[n], std::memory_order_relaxed);
    text_[length].store('\0', std::memory_order_relaxed);
    wallMs_.store(wallMs, std::memory_order_relaxed);
    // 0 means nothing recorded, so a wrapped count skips it.
    sequence_.store(start + 2 != 0 ? start + 2 : 2, std::memory_order_release);
    writing_.store(false, std::memory_order_release);
}

bool LastErrorLine::read(std::string& text, int64_t& wallMs) const
{
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        if (before == 0)
            return false;
        if (before & 1u)
            continue;
        std::string copy;
        for (size_t n = 0; n < kCapacity; ++n) {
            const char c = text_[n].load(std::memory_order_relaxed);
            if (c == '\0')
                break;
            copy += c;
        }
        const int64_t at = wallMs_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) != before)
            continue;
        text.swap(copy);
        wallMs = at;
        return true;
    }
    return false;
}

void LastErrorLine::clear()
{
    sequence_.store(0, std::memory_order_relaxed);
    wallMs_.store(0, std::memory_order_relaxed);
    text_[0].store('\0', std::memory_order_relaxed);
}

void SessionCounters::clear()
{
    brokerIndex.store(-1, std::memory_order_relaxed);
    for (std::atomic<uint64_t>* c : { &failovers, &connectTimeouts, &publishRefusals, &bytesIn, &bytesOut,
             &valuesQueued, &valuesDropped, &pathsNotFound, &undecodable })
        c->store(0, std::memory_order_relaxed);
    connectedSinceMs.store(0, std::memory_order_relaxed);
    connectedMsClosed.store(0, std::memory_order_relaxed);
    lastError.clear();
}
