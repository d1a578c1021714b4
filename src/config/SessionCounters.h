// What one session has done since the configuration was loaded: its
// connection, its traffic and what it could not deliver.
//
// Every counter is its own relaxed atomic: it orders nothing else, so a
// count costs one uncontended read-modify-write and no lock. A reader (the
// status document, drvhost, the summary line) may see one counter a little
// ahead of another. The loader clears them (initialisation thread, before any
// session thread runs); nothing else resets them, a reconnection included.
// The record lives inside the session record (MqttSessionInfo::counters) and
// owns no memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The driver's clock for durations: steady milliseconds, so that a change of
// the wall clock never makes a connection last negative time.
inline int64_t steadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The last warning or error line of a session and when it was written.
//
// Written by whichever thread logs the line (session thread, client-library
// threads, publishing host threads) and read by any thread, without a lock:
// a sequence count that is odd while a write is in progress lets a reader
// retry a copy that overlapped a write, and a writer that finds another
// write in progress drops its own line rather than wait (both are equally
// recent). Every byte is an atomic, so an overlapping copy is a retry and
// never a data race.
class LastErrorLine
{
public:
    static constexpr size_t kCapacity = 192; // longer lines are cut

    LastErrorLine() = default;
    LastErrorLine(const LastErrorLine&) = delete;
    LastErrorLine& operator=(const LastErrorLine&) = delete;

    // Any thread; never waits.
    void record(const char* text, int64_t wallMs);
    // The newest complete line; false when none was recorded since the last
    // clear, or when writes kept overlapping the copy. Any thread.
    bool read(std::string& text, int64_t& wallMs) const;
    // The loader only, while no other thread records.
    void clear();

private:
    std::atomic<bool> writing_ { false };
    std::atomic<uint32_t> sequence_ { 0 }; // odd while a write is in progress; 0: nothing recorded
    std::atomic<int64_t> wallMs_ { 0 };
    std::atomic<char> text_[kCapacity] = {};
};

// Connection state and the counters the session record does not already
// keep (it keeps connections made, losses, subscriptions, payloads published
// and messages received; see MqttSessionInfo).
struct SessionCounters {
    // Table position of the broker of the current or last attempt, -1 before
    // the first. The session thread, at each attempt.
    std::atomic<int> brokerIndex { -1 };

    std::atomic<uint64_t> failovers { 0 }; // moves to another broker of the chain; session thread
    std::atomic<uint64_t> connectTimeouts { 0 }; // attempts not connected within the wait; session thread
    std::atomic<uint64_t> publishRefusals { 0 }; // publishes not handed to the library; publishing threads
    std::atomic<uint64_t> bytesIn { 0 }; // payload bytes received; receive thread
    std::atomic<uint64_t> bytesOut { 0 }; // payload bytes handed to the library; publishing threads
    std::atomic<uint64_t> valuesQueued { 0 }; // values put in tag queues; receive thread
    std::atomic<uint64_t> valuesDropped { 0 }; // oldest values a full queue gave up (MaxQueueSize); receive thread
    std::atomic<uint64_t> pathsNotFound { 0 }; // tag lookups that found nothing in a payload; receive thread
    std::atomic<uint64_t> undecodable { 0 }; // payloads that gave no tag a value; receive thread

    // Steady time the current connection was made, 0 while there is none;
    // and the length of every connection that has ended. Client-library
    // threads (made, lost) and the session thread (its own teardown).
    std::atomic<int64_t> connectedSinceMs { 0 };
    std::atomic<int64_t> connectedMsClosed { 0 };

    LastErrorLine lastError;

    SessionCounters() = default;
    SessionCounters(const SessionCounters&) = delete;
    SessionCounters& operator=(const SessionCounters&) = delete;

    // Zero, as at load. The loader only.
    void clear();
};

inline void countUp(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

inline uint64_t countOf(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// A connection was made: the first report of it starts the clock.
inline void noteConnectionUp(SessionCounters& c, int64_t steadyMs)
{
    int64_t none = 0;
    c.connectedSinceMs.compare_exchange_strong(none, steadyMs, std::memory_order_relaxed);
}

// The connection ended (lost, or torn down by the session thread): the first
// report of the end adds its length.
inline void noteConnectionDown(SessionCounters& c, int64_t steadyMs)
{
    const int64_t since = c.connectedSinceMs.exchange(0, std::memory_order_relaxed);
    if (since != 0)
        c.connectedMsClosed.fetch_add(steadyMs - since, std::memory_order_relaxed);
}

// Time connected in all, the current connection included.
inline int64_t connectedMsTotal(const SessionCounters& c, int64_t steadyMs)
{
    const int64_t since = c.connectedSinceMs.load(std::memory_order_relaxed);
    const int64_t closed = c.connectedMsClosed.load(std::memory_order_relaxed);
    return closed + (since != 0 && steadyMs > since ? steadyMs - since : 0);
}
