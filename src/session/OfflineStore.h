// The storage of a session's offline buffer: in memory (OfflineBuffer) or on
// disk (OfflineSpool). Entries are kept oldest first under two bounds, a
// count and a byte total (payload and topic bytes); an append beyond either
// removes the oldest entries. Sequence numbers grow by one per append and are
// never reused within one store, so a reader can walk the store from any
// sequence number while new entries arrive behind it.
//
// Not thread-safe: the session's OfflineSession serialises every call under
// its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "OfflineEntry.h"

class OfflineStore
{
public:
    virtual ~OfflineStore() = default;

    // Stores `entry` and sets its `seq`.
    virtual OfflineAppend append(OfflineEntry& entry) = 0;

    // Appends to `out` up to `max` entries whose seq is greater than
    // `afterSeq`, oldest first; the number appended.
    virtual size_t readAfter(uint64_t afterSeq, size_t max, std::vector<OfflineEntry>& out) = 0;

    // Removes the entry `seq` if the store still holds it (true then).
    virtual bool erase(uint64_t seq) = 0;

    // The oldest entry's seq, or 0 when the store is empty.
    virtual uint64_t frontSeq() const = 0;
    // The newest entry's seq, or 0 when the store is empty.
    virtual uint64_t backSeq() const = 0;

    virtual size_t count() const = 0;
    virtual size_t bytes() const = 0;

    // Makes what was stored durable as far as the store promises (a spool
    // commits its open batch). `force` commits regardless of the batch's age.
    virtual void flush(bool force) { (void)force; }

    // A spool whose file failed: it takes no more entries and the caller
    // moves what it still holds elsewhere (takeAll). A memory store never fails.
    virtual bool failed() const { return false; }

    // Removes and returns every entry, oldest first (a failed spool's
    // remainder, read back as far as it can be).
    virtual std::vector<OfflineEntry> takeAll() = 0;
};
