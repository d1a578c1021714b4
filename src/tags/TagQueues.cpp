#include "TagQueues.h"

void replaceTagQueues(int count)
{
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    std::vector<TagQueue> queues(n);
    std::vector<std::mutex> mutexes(n);
    std::unique_lock<std::shared_mutex> lock(g_tagQueuesLock);
    g_tagBuffers.swap(queues);
    g_tagMutexes.swap(mutexes);
    // The old queues are freed after `lock` is released (reverse declaration
    // order), so readers wait only for the swap.
}
