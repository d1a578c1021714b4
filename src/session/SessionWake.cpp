#include "SessionWake.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/MqttRecords.h"
#include "config/ThreadSafety.h"

namespace
{

// One slot per session position, for the library's lifetime: the table of
// sessions has a fixed capacity and a slot is never freed, so a callback
// that arrives late still signals valid memory.
struct WakeSlot {
    Mutex lock;
    std::condition_variable cv;
    uint64_t events MQTT_GUARDED_BY(lock) = 0;
    // Set by the session thread before it sleeps with nothing to publish;
    // the first host write after that takes it and wakes the thread. Later
    // writes find it clear and cost no wake-up.
    std::atomic<bool> wantsWrites { false };
};

WakeSlot g_wakeSlots[kMaxSessions];

WakeSlot* slotOf(int sessionIndex)
{
    if (sessionIndex < 0 || sessionIndex >= kMaxSessions)
        return nullptr;
    return &g_wakeSlots[sessionIndex];
}

} // namespace

uint64_t sessionWakeCount(int sessionIndex)
{
    WakeSlot* slot = slotOf(sessionIndex);
    if (slot == nullptr)
        return 0;
    MutexLock hold(slot->lock);
    return slot->events;
}

void wakeSession(int sessionIndex)
{
    WakeSlot* slot = slotOf(sessionIndex);
    if (slot == nullptr)
        return;
    {
        MutexLock hold(slot->lock);
        ++slot->events;
    }
    slot->cv.notify_all();
}

// Both sides exchange the flag, so the two exchanges are ordered: either
// the writer's comes second and finds the flag set, or the thread's comes
// second, acquires the writer's release and sees the written value.
void armWriteWake(int sessionIndex)
{
    WakeSlot* slot = slotOf(sessionIndex);
    if (slot == nullptr)
        return;
    slot->wantsWrites.exchange(true);
}

void wakeOnWrite(int sessionIndex)
{
    WakeSlot* slot = slotOf(sessionIndex);
    if (slot == nullptr)
        return;
    if (slot->wantsWrites.exchange(false))
        wakeSession(sessionIndex);
}

void wakeAllSessions()
{
    for (int i = 0; i < kMaxSessions; ++i)
        wakeSession(i);
}

// The condition variable waits on the standard mutex under the slot's Mutex,
// which the analysis cannot follow through wait_until; `events` is read
// only with `hold` owning the lock.
bool waitSessionEvent(int sessionIndex, uint64_t seen, WakeClock::time_point deadline) MQTT_NO_THREAD_SAFETY_ANALYSIS
{
    WakeSlot* slot = slotOf(sessionIndex);
    if (slot == nullptr)
        return false;
    std::unique_lock<std::mutex> hold(slot->lock);
    return slot->cv.wait_until(hold, deadline, [&]() MQTT_NO_THREAD_SAFETY_ANALYSIS { return slot->events != seen; });
}
