// Per-tag value queues and their mutexes.
//
// Queue k and mutex k belong to the tag at table position k. The
// initialisation thread replaces both vectors after each load while holding
// g_tagQueuesLock exclusively; takeTagQueue (the host's readTagBuffer) holds
// it shared around its index check and exchange. The inbound decoder runs only on client-library threads
// of a running driver, never during a replacement, and does not take it.
#pragma once

#include <cstdint>
#include <vector>

#include "IDDriver.h"
#include "TagRing.h"
#include "config/MqttGlobals.h"
#include "config/ThreadSafety.h"

using TagQueue = TagRing;

extern std::vector<TagQueue> g_tagBuffers;
extern std::vector<Mutex> g_tagMutexes;
extern SharedMutex g_tagQueuesLock;

// Replaces both vectors with `count` empty queues and new mutexes; whatever
// the previous queues held is dropped. Initialisation thread only.
void replaceTagQueues(int count);

// Number of queues; callers that hold no lock may use it only on threads that
// cannot overlap a replacement (the decoder).
inline int tagQueueCount() { return static_cast<int>(g_tagBuffers.size()); }

// Stores `value` as tag k's fresh current value and queues a copy, dropping
// the oldest entry when the queue holds maxQueueSize (0: unbounded); both
// under the tag's mutex, so readTagBuffer sees the value and its queue entry
// together. A tag without a queue only has its value stored. The caller
// guarantees 0 <= k < tagCount(). Decoder threads only. Says what became of
// the value, for the session's counters.
enum class Arrived { StoredOnly, Queued, QueuedDroppingOldest };
Arrived storeArrival(int k, double value, int64_t now, int maxQueueSize);

// Asks the caches for what storeArrival(k, ...) will write: the tag's value
// fields and the slot its queue appends to. The decoder calls it a few tags
// ahead, because on a large session those lines are not cached by the time
// the tag comes round again: one message touches every tag's record, queue
// and slot. Reads nothing under a lock and changes nothing. Decoder threads
// only; any k.
inline void prefetchArrival(int k)
{
    if (k < 0 || k >= tagQueueCount())
        return;
    __builtin_prefetch(&g_mqttTagArr[k].data, 1);
    __builtin_prefetch(g_tagBuffers[static_cast<size_t>(k)].tailHint(), 1);
}

// ORs `bits` into tag k's quality under the tag's mutex (when it has a
// queue). The caller guarantees 0 <= k < tagCount(). Decoder threads only.
void orQualityBits(int k, uint8_t bits);

// Takes tag `index`'s queue under g_tagQueuesLock (shared) and the tag's
// mutex: a short queue is copied into `out` and keeps its storage for the
// decoder's next appends; a long one is swapped into `taken` whole, so the
// decoder never waits for a long copy, and the tag's queue is left with room
// for a backlog like it (up to 4096 entries). `taken` comes in empty. False
// when the tag has no queue. Any host thread; the caller guarantees index >= 0.
bool takeTagQueue(int index, std::vector<ExternTagData>& out, TagQueue& taken);
