// Per-tag value queues and their mutexes.
//
// Queue k and mutex k belong to the tag at table position k. The
// initialisation thread replaces both vectors after each load while holding
// g_tagQueuesLock exclusively; readTagBuffer holds it shared around its index
// check and exchange. The inbound decoder runs only on client-library threads
// of a running driver, never during a replacement, and does not take it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "IDDriver.h"
#include "TagRing.h"

using TagQueue = TagRing;

extern std::vector<TagQueue> g_tagBuffers;
extern std::vector<std::mutex> g_tagMutexes;
extern std::shared_mutex g_tagQueuesLock;

// Replaces both vectors with `count` empty queues and new mutexes; whatever
// the previous queues held is dropped. Initialisation thread only.
void replaceTagQueues(int count);

// Number of queues; callers that hold no lock may use it only on threads that
// cannot overlap a replacement (the decoder).
inline int tagQueueCount() { return static_cast<int>(g_tagBuffers.size()); }
