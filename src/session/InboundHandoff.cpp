#include "InboundHandoff.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "SessionWake.h"
#include "config/MqttGlobals.h"
#include "config/ThreadSafety.h"
#include "payload/DecodeBounds.h"
#include "payload/InboundDecode.h"

namespace
{

// A queued message, or (message null) the mark of a lost connection.
struct Entry {
    MQTTAsync_message* message = nullptr;
    int64_t arrivedMs = 0;
};

size_t payloadBytes(const MQTTAsync_message* m) { return m != nullptr && m->payloadlen > 0 ? m->payloadlen : 0; }

// One slot per session position. `lock` guards the queue; `decoding` is held
// across every decode or mark of the session's tags, and is always taken
// while `lock` is held (never the other way round), so whoever takes the
// next entry decodes it before anyone decodes a later one.
struct Handoff {
    Mutex lock;
    std::condition_variable room; // signalled when an entry leaves, or the queue closes
    // One spare slot: the loss mark always fits behind a full queue.
    std::array<Entry, kHandoffMessages + 1> ring MQTT_GUARDED_BY(lock) {};
    size_t head MQTT_GUARDED_BY(lock) = 0;
    size_t count MQTT_GUARDED_BY(lock) = 0;
    size_t bytes MQTT_GUARDED_BY(lock) = 0;
    bool open MQTT_GUARDED_BY(lock) = false;
    // `count` for a look without the lock (awaitHandoff); written under it.
    std::atomic<size_t> queued { 0 };
    Mutex decoding;

    bool full(size_t adding) const MQTT_REQUIRES(lock)
    {
        return count >= kHandoffMessages || (count > 0 && bytes + adding > kHandoffBytes);
    }
    void push(const Entry& e) MQTT_REQUIRES(lock)
    {
        ring[(head + count) % ring.size()] = e;
        ++count;
        queued.store(count, std::memory_order_release);
        bytes += payloadBytes(e.message);
    }
    Entry pop() MQTT_REQUIRES(lock)
    {
        const Entry e = ring[head];
        head = (head + 1) % ring.size();
        --count;
        queued.store(count, std::memory_order_relaxed);
        bytes -= payloadBytes(e.message);
        return e;
    }
};

Handoff g_handoffs[kMaxSessions];

// The session's tags take the message's values, or the loss mark; the
// message is freed. With `decoding` held.
void apply(int sessionIndex, Entry& e, bool wholeAtStop = false)
{
    if (e.message == nullptr) {
        markSessionNotTopical(sessionIndex);
        return;
    }
    applyPayloadToSession(sessionIndex, e.message->payload, e.message->payloadlen, e.arrivedMs, wholeAtStop);
    g_sessions[sessionIndex].receiveCount.fetch_add(1);
    MQTTAsync_freeMessage(&e.message);
}

} // namespace

// The condition variable waits on the standard mutex under the slot's Mutex,
// which the analysis cannot follow through wait; the guarded fields are used
// only with `hold` owning the lock.
void handOffMessage(int sessionIndex, MQTTAsync_message* message, int64_t arrivedMs) MQTT_NO_THREAD_SAFETY_ANALYSIS
{
    Handoff& h = g_handoffs[sessionIndex];
    Entry e { message, arrivedMs };
    std::unique_lock<std::mutex> hold(h.lock);
    // A small message with nothing queued or being decoded before it costs
    // less to decode here than to hand over (a thread wake-up each).
    if (h.count == 0 && payloadBytes(message) < kInlineDecodeBytes && h.decoding.try_lock()) {
        hold.unlock();
        apply(sessionIndex, e);
        h.decoding.unlock();
        return;
    }
    h.room.wait(hold, [&]() MQTT_NO_THREAD_SAFETY_ANALYSIS { return !h.open || !h.full(payloadBytes(message)); });
    if (h.open) {
        h.push(e);
        const bool first = h.count == 1;
        hold.unlock();
        // The session thread drains until the queue is empty, so only the
        // first entry after that needs to wake it.
        if (first)
            wakeSession(sessionIndex);
        return;
    }
    MutexLock decode(h.decoding);
    hold.unlock();
    apply(sessionIndex, e);
}

void handOffLoss(int sessionIndex) MQTT_NO_THREAD_SAFETY_ANALYSIS
{
    Handoff& h = g_handoffs[sessionIndex];
    std::unique_lock<std::mutex> hold(h.lock);
    if (h.open && h.count > 0) {
        h.push(Entry {});
        return; // the session thread is awake: the queue is not empty
    }
    MutexLock decode(h.decoding);
    hold.unlock();
    markSessionNotTopical(sessionIndex);
}

void openHandoff(int sessionIndex)
{
    Handoff& h = g_handoffs[sessionIndex];
    MutexLock hold(h.lock);
    h.open = true;
}

size_t drainHandoff(int sessionIndex) MQTT_NO_THREAD_SAFETY_ANALYSIS
{
    Handoff& h = g_handoffs[sessionIndex];
    size_t decoded = 0;
    // Once a stop has begun, what is left is closeHandoff's to decode.
    for (; !inboundDecodingStopped().load(std::memory_order_relaxed); ++decoded) {
        std::unique_lock<std::mutex> hold(h.lock);
        if (h.count == 0)
            return decoded;
        Entry e = h.pop();
        h.decoding.lock();
        hold.unlock();
        h.room.notify_one();
        apply(sessionIndex, e);
        h.decoding.unlock();
    }
    return decoded;
}

bool awaitHandoff(int sessionIndex, std::chrono::microseconds bound)
{
    const Handoff& h = g_handoffs[sessionIndex];
    const auto until = std::chrono::steady_clock::now() + bound;
    do {
        if (h.queued.load(std::memory_order_acquire) != 0)
            return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// What is still queued was acknowledged to the broker: it is decoded whole,
// even during a stop (at most the queue's bound of it).
void closeHandoff(int sessionIndex) MQTT_NO_THREAD_SAFETY_ANALYSIS
{
    Handoff& h = g_handoffs[sessionIndex];
    std::vector<Entry> rest;
    std::unique_lock<std::mutex> hold(h.lock);
    h.open = false;
    while (h.count > 0)
        rest.push_back(h.pop());
    h.decoding.lock();
    hold.unlock();
    h.room.notify_all();
    for (Entry& e : rest)
        apply(sessionIndex, e, true);
    h.decoding.unlock();
}
