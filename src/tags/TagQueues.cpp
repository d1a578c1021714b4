#include "TagQueues.h"

#include <algorithm>
#include <new>

#include "config/MqttGlobals.h"
#include "config/TagValue.h"

// Defined here rather than beside the configuration tables: nothing else
// constructs or destroys with them, and no driver thread outlives the
// library's unload to see them gone.
std::vector<TagQueue> g_tagBuffers;
std::vector<Mutex> g_tagMutexes;
SharedMutex g_tagQueuesLock;

// Longest queue takeTagQueue copies while it holds the tag's mutex.
static constexpr size_t kCopyOutLimit = 256;
// Most entries a tag's queue keeps room for after a long queue is taken.
static constexpr size_t kKeptRoomEntries = 4096;

void replaceTagQueues(int count)
{
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    std::vector<TagQueue> queues(n);
    std::vector<Mutex> mutexes(n);
    ExclusiveLock lock(g_tagQueuesLock);
    g_tagBuffers.swap(queues);
    g_tagMutexes.swap(mutexes);
    // The old queues are freed after `lock` is released (reverse declaration
    // order), so readers wait only for the swap.
}

Arrived storeArrival(int k, double value, int64_t now, int maxQueueSize)
{
    MqttTagInfo& t = g_mqttTagArr[k];
    if (k >= tagQueueCount()) {
        storeFreshTagData(t, value, now);
        return Arrived::StoredOnly;
    }
    MutexLock lock(g_tagMutexes[k]);
    storeFreshTagData(t, value, now);
    TagQueue& q = g_tagBuffers[k];
    Arrived outcome = Arrived::Queued;
    if (maxQueueSize > 0 && q.size() >= static_cast<size_t>(maxQueueSize)) {
        q.pop_front();
        outcome = Arrived::QueuedDroppingOldest;
    }
    q.push_back(ExternTagData { value, 0, now }); // what was just stored
    return outcome;
}

void orQualityBits(int k, uint8_t bits)
{
    if (k >= tagQueueCount()) {
        orTagQuality(g_mqttTagArr[k], bits);
        return;
    }
    MutexLock lock(g_tagMutexes[k]);
    orTagQuality(g_mqttTagArr[k], bits);
}

bool takeTagQueue(int index, std::vector<ExternTagData>& out, TagQueue& taken)
{
    SharedLock tables(g_tagQueuesLock);
    if (index >= tagQueueCount())
        return false;
    MutexLock lock(g_tagMutexes[index]);
    TagQueue& q = g_tagBuffers[index];
    if (q.size() > kCopyOutLimit) {
        // The tag keeps room for a backlog like the one taken: a queue
        // that grew long between two reads is likely to grow as long again,
        // and growing it back by doubling would cost the decoder a copy and
        // fresh pages at every step. The block freed after the host's copy
        // is of the same size, so the allocator hands it out again.
        const size_t room = std::min(q.capacity(), kKeptRoomEntries);
        taken.swap(q);
        try {
            q.reserve(room);
        } catch (const std::bad_alloc&) {
            // The queue grows again as values arrive.
        }
        return true;
    }
    out.resize(q.size());
    q.copyTo(out.data());
    q.clear();
    return true;
}
