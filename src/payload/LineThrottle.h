// One log line per key per interval, counting the lines held back.
//
// The not-found warning of a tag is written for every message that lacks
// the tag's value, and a rejected Sparkplug command for every command; any
// publisher can send thousands of such messages a second. The throttle lets
// the first line of a key through, then at most `burst` per interval (one
// for the not-found warning), and tells the caller how many it held back
// since the last one it let through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class LineThrottle
{
public:
    // `keys` slots, numbered 0 to keys - 1. Each interval, counted from the
    // first line let through after the last one ended, lets `burst` lines of
    // a key through.
    LineThrottle(size_t keys, int64_t intervalMs, uint32_t burst = 1);

    // True when the line of `key` at `nowMs` is to be written; `suppressed`
    // then gets the count of its lines held back since the last written
    // one (the first line of an interval carries them). A key out of range is always written. Any thread: each slot is
    // a pair of atomics; two threads racing on one key may both write a line, never lose a count.
    bool admit(size_t key, int64_t nowMs, uint64_t& suppressed);

    // Forgets every key (a new configuration numbers its tags anew).
    void clear();

    int64_t intervalMs() const { return intervalMs_; }

private:
    struct Slot {
        std::atomic<int64_t> lastMs { 0 };
        std::atomic<bool> used { false };
        std::atomic<uint64_t> held { 0 };
        std::atomic<uint32_t> passed { 0 }; // lines let through in the current interval
    };
    std::unique_ptr<Slot[]> slots_;
    size_t keys_;
    int64_t intervalMs_;
    uint32_t burst_;
};
