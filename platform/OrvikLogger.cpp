/*
 * Logger of the host platform: one line per call on standard error.
 *
 * A line reads "2026-12-20 21:58:24.123 [name] INFO  message": local time to
 * the millisecond, the logger's name, the level word padded to five columns,
 * then the caller's message verbatim and a newline.
 *
 * The class carries only its name, so each object's level and the lock for
 * its name live in a slot of a table inside this library, found by the
 * object's address. Looking a slot up and testing the level take no lock,
 * so a line below the level costs two atomic loads and is never formatted.
 */
#include "OrvikLogger.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace OrvikLogger
{
namespace
{

constexpr int kDefaultLevel = Info;

/* Per-object state. `owner` is claimed with a CAS in the constructor and
 * cleared in the destructor; any thread reads it while looking a slot up.
 * `level` is written by init and read by every output call, both on any
 * thread. `nameLock` guards the owner's m_name: init writes it, output
 * copies it. */
struct Slot {
    std::atomic<const Logger*> owner { nullptr };
    std::atomic<int> level { kDefaultLevel };
    std::mutex nameLock;
};

/* Slots come in chunks chained into a list that only grows: a lookup may be
 * walking a chunk while another thread appends, so chunks are never freed.
 * The first chunk serves every ordinary process; it is constant-initialised
 * and trivially destructible, so loggers that other libraries construct or
 * destroy during their own static initialisation or exit find it intact. */
constexpr size_t kChunkSlots = 64;

struct Chunk {
    Slot slots[kChunkSlots];
    std::atomic<Chunk*> next { nullptr };
};

Chunk g_firstChunk;

/* Held across the whole of one line's write: the kernel may take a long
 * line to a pipe in pieces, and the rest of it must go out before any other
 * thread's line. */
std::mutex g_writeLock;

/* Starts each object's probe at its own place, so a lookup usually hits on
 * the first slot it reads. */
size_t probeStart(const Logger* self) { return (reinterpret_cast<std::uintptr_t>(self) >> 4) % kChunkSlots; }

Slot* findSlot(const Logger* self)
{
    const size_t start = probeStart(self);
    for (Chunk* c = &g_firstChunk; c; c = c->next.load(std::memory_order_acquire)) {
        for (size_t i = 0; i < kChunkSlots; ++i) {
            Slot& s = c->slots[(start + i) % kChunkSlots];
            if (s.owner.load(std::memory_order_acquire) == self)
                return &s;
        }
    }
    return nullptr;
}

bool claimIn(Chunk& chunk, const Logger* self)
{
    const size_t start = probeStart(self);
    for (size_t i = 0; i < kChunkSlots; ++i) {
        Slot& s = chunk.slots[(start + i) % kChunkSlots];
        const Logger* expected = nullptr;
        if (s.owner.load(std::memory_order_relaxed) != nullptr)
            continue;
        if (!s.owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel))
            continue;
        /* Nobody but the owner reads the slot's level, and the owner is still
         * being constructed, so the predecessor's level goes unseen. */
        s.level.store(kDefaultLevel, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void claimSlot(const Logger* self)
{
    Chunk* c = &g_firstChunk;
    while (!claimIn(*c, self)) {
        Chunk* next = c->next.load(std::memory_order_acquire);
        if (!next) {
            Chunk* fresh = new Chunk;
            if (c->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel))
                next = fresh;
            else
                delete fresh; /* another thread appended first; `next` is its chunk */
        }
        c = next;
    }
}

/* Assembles one line: a stack buffer for the common case, moving to the
 * heap only when a line outgrows it, so no message is ever cut short. */
class LineBuffer
{
public:
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }

    void append(const char* text, size_t n)
    {
        reserve(n);
        std::memcpy(m_data + m_size, text, n);
        m_size += n;
    }

    void appendf(const char* format, va_list args)
    {
        va_list again;
        va_copy(again, args);
        int n = std::vsnprintf(m_data + m_size, m_capacity - m_size, format, args);
        if (n >= 0 && static_cast<size_t>(n) >= m_capacity - m_size) {
            reserve(static_cast<size_t>(n));
            n = std::vsnprintf(m_data + m_size, m_capacity - m_size, format, again);
        }
        va_end(again);
        if (n >= 0)
            m_size += static_cast<size_t>(n);
        else /* an encoding error: the format itself is the most faithful text left */
            append(format, std::strlen(format));
    }

private:
    /* Keeps room for `n` more bytes plus the terminator vsnprintf writes. */
    void reserve(size_t n)
    {
        const size_t needed = m_size + n + 1;
        if (needed <= m_capacity)
            return;
        std::vector<char> bigger(needed > 2 * m_capacity ? needed : 2 * m_capacity);
        std::memcpy(bigger.data(), m_data, m_size);
        m_heap.swap(bigger);
        m_data = m_heap.data();
        m_capacity = m_heap.size();
    }

    char m_stack[2048];
    std::vector<char> m_heap;
    char* m_data = m_stack;
    size_t m_capacity = sizeof m_stack;
    size_t m_size = 0;
};

void appendTimestamp(LineBuffer& line)
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[48];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    n += std::snprintf(text + n, sizeof text - n, ".%03ld ", now.tv_nsec / 1000000L);
    line.append(text, n);
}

/* Hands the whole line to the kernel in one write; a partial write or a
 * signal only makes it go on with the rest. Other failures are dropped:
 * standard error is the only place a logger could report them. */
void writeLine(const LineBuffer& line)
{
    std::lock_guard<std::mutex> hold(g_writeLock);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

const char* levelWord(int level)
{
    static const char* const words[] = { "DEBUG", "INFO ", "WARN ", "ERROR" };
    return words[level];
}

} // namespace

/* Holding a slot is what makes the object usable from any thread at once.
 * Running out of memory here throws, as any allocation would. */
Logger::Logger() { claimSlot(this); }

Logger::~Logger()
{
    if (Slot* s = findSlot(this))
        s->owner.store(nullptr, std::memory_order_release);
}

/* Levels outside Debug..Error are clamped to the nearest one: below Debug
 * still means "everything", above Error still means "errors only". */
void Logger::init(const std::string& name, Level level)
{
    int wanted = static_cast<int>(level);
    wanted = wanted < Debug ? Debug : wanted > Error ? Error : wanted;
    Slot* s = findSlot(this);
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> hold(s->nameLock);
        m_name = name;
    }
    s->level.store(wanted, std::memory_order_relaxed);
}

namespace
{

void emit(const Logger* self, const std::string& name, int level, const char* format, va_list args)
{
    Slot* s = findSlot(self);
    const int threshold = s ? s->level.load(std::memory_order_relaxed) : kDefaultLevel;
    if (level < threshold || !format)
        return;
    LineBuffer line;
    appendTimestamp(line);
    line.append("[", 1);
    if (s) {
        std::lock_guard<std::mutex> hold(s->nameLock);
        line.append(name.data(), name.size());
    }
    line.append("] ", 2);
    line.append(levelWord(level), 5);
    line.append(" ", 1);
    line.appendf(format, args);
    line.append("\n", 1);
    writeLine(line);
}

} // namespace

void Logger::info(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    emit(this, m_name, Info, format, args);
    va_end(args);
}

void Logger::warn(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    emit(this, m_name, Warn, format, args);
    va_end(args);
}

void Logger::debug(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    emit(this, m_name, Debug, format, args);
    va_end(args);
}

void Logger::error(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    emit(this, m_name, Error, format, args);
    va_end(args);
}

} // namespace OrvikLogger
