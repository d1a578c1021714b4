/*
 * Limits lines per key with one slot of atomics each and no lock. In admit, the call that moves
 * lastMs opens an interval; later calls use up the burst, then add to held, which the next opening
 * call reports.
 */
#include "LineThrottle.h"

LineThrottle::LineThrottle(size_t keys, int64_t intervalMs, uint32_t burst)
    : slots_(new Slot[keys])
    , keys_(keys)
    , intervalMs_(intervalMs)
    , burst_(burst > 0 ? burst : 1)
{
}

bool LineThrottle::admit(size_t key, int64_t nowMs, uint64_t& suppressed)
{
    suppressed = 0;
    if (key >= keys_)
        return true;
    Slot& slot = slots_[key];
    int64_t last = slot.lastMs.load(std::memory_order_relaxed);
    const bool used = slot.used.load(std::memory_order_acquire);
    // A clock set back is a new start rather than a long silence.
    const bool due = !used || nowMs - last >= intervalMs_ || nowMs < last;
    // A thread that loses the exchange finds the interval opened by another and draws on the
    // burst.
    if (!due || !slot.lastMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) {
        // The rest of the interval's burst; the count comes with its first line.
        if (slot.passed.fetch_add(1, std::memory_order_relaxed) < burst_)
            return true;
        slot.held.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // The opening line counts towards the burst: with a burst of 3, two more pass.
    slot.passed.store(1, std::memory_order_relaxed);
    slot.used.store(true, std::memory_order_release);
    // Reading and zeroing in one step keeps lines held meanwhile for the next report.
    suppressed = slot.held.exchange(0, std::memory_order_relaxed);
    return true;
}

void LineThrottle::clear()
{
    for (size_t k = 0; k < keys_; ++k) {
        slots_[k].used.store(false, std::memory_order_relaxed);
        slots_[k].lastMs.store(0, std::memory_order_relaxed);
        slots_[k].held.store(0, std::memory_order_relaxed);
        slots_[k].passed.store(0, std::memory_order_relaxed);
    }
}
