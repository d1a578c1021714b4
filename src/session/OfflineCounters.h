// The offline buffer's counters of one session. Written by the session's
// offline buffer (under its mutex), read by anyone without a lock; they live
// as long as the session record and survive a stop for the status view.
#pragma once

#include <atomic>
#include <cstdint>

struct OfflineCounters {
    std::atomic<uint64_t> bufferedNow { 0 }; // entries in the buffer, including sent ones not yet acknowledged
    std::atomic<uint64_t> bufferedTotal { 0 }; // payloads that went into the buffer because they could not be sent
    std::atomic<uint64_t> replayed { 0 }; // payloads sent from the buffer and acknowledged (QoS 0: written)
    std::atomic<uint64_t> dropped { 0 }; // oldest entries removed by the bounds, and a memory buffer left at stop
    std::atomic<uint64_t> resent { 0 }; // entries sent again after a connection was lost before their acknowledgement

    void reset()
    {
        bufferedNow = 0;
        bufferedTotal = 0;
        replayed = 0;
        dropped = 0;
        resent = 0;
    }
};
