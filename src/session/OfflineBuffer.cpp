/*
 * Keeps payloads in a deque in which a sequence number minus `firstSeq_` is the index, so finding
 * an entry by number needs no search. Appending drops the oldest entries until both bounds hold.
 * Erasing in the middle frees only the block and leaves an empty slot, which goes once it reaches
 * the front. `live_` and `bytes_` count only slots that still hold data. Nothing here takes a
 * lock, so callers must serialise their calls.
 */
#include "OfflineBuffer.h"

#include <cstring>

OfflineBuffer::OfflineBuffer(size_t maxCount, size_t maxBytes)
    : maxCount_(maxCount > 0 ? maxCount : 1)
    , maxBytes_(maxBytes > 0 ? maxBytes : 1)
{
}

OfflineAppend OfflineBuffer::append(OfflineEntry& entry)
{
    OfflineAppend result;
    const size_t size = entry.topic.size() + entry.payload.size();
    Record r;
    r.topicLen = static_cast<uint32_t>(entry.topic.size());
    r.payloadLen = static_cast<uint32_t>(entry.payload.size());
    r.createdMs = entry.createdMs;
    r.qos = static_cast<uint8_t>(entry.qos);
    r.retain = static_cast<uint8_t>(entry.retain);
    // At least one byte even for an empty entry: a null block would mark the record as erased.
    r.data.reset(new char[size > 0 ? size : 1]);
    std::memcpy(r.data.get(), entry.topic.data(), entry.topic.size());
    std::memcpy(r.data.get() + entry.topic.size(), entry.payload.data(), entry.payload.size());
    // An entry larger than the whole byte bound is kept alone rather than
    // refused: the bound is about the backlog, not one payload.
    while (live_ > 0 && (live_ + 1 > maxCount_ || bytes_ + size > maxBytes_)) {
        dropFront();
        ++result.dropped;
    }
    ring_.push_back(std::move(r));
    entry.seq = nextSeq_++;
    ++live_;
    bytes_ += size;
    result.stored = true;
    return result;
}

void OfflineBuffer::dropFront()
{
    popErasedFront();
    if (ring_.empty())
        return;
    Record& r = ring_.front();
    bytes_ -= r.topicLen + r.payloadLen;
    --live_;
    ring_.pop_front();
    ++firstSeq_;
    // Slots erased behind the dropped entry now lead the ring; removing them keeps the front a
    // live record, which `frontSeq` relies on.
    popErasedFront();
}

void OfflineBuffer::popErasedFront()
{
    while (!ring_.empty() && !ring_.front().data) {
        ring_.pop_front();
        ++firstSeq_;
    }
}

OfflineEntry OfflineBuffer::entryAt(size_t i) const
{
    const Record& r = ring_[i];
    OfflineEntry e;
    e.seq = firstSeq_ + i;
    e.topic.assign(r.data.get(), r.topicLen);
    e.payload.assign(r.data.get() + r.topicLen, r.payloadLen);
    e.qos = r.qos;
    e.retain = r.retain;
    e.createdMs = r.createdMs;
    return e;
}

size_t OfflineBuffer::readAfter(uint64_t afterSeq, size_t max, std::vector<OfflineEntry>& out)
{
    // With `firstSeq_` 5, `afterSeq` 6 gives index 2, which is number 7; anything below 5 starts
    // at the oldest.
    size_t i = afterSeq < firstSeq_ ? 0 : static_cast<size_t>(afterSeq - firstSeq_ + 1);
    size_t n = 0;
    for (; i < ring_.size() && n < max; ++i) {
        if (!ring_[i].data)
            continue;
        out.push_back(entryAt(i));
        ++n;
    }
    return n;
}

bool OfflineBuffer::erase(uint64_t seq)
{
    if (seq < firstSeq_ || seq >= firstSeq_ + ring_.size())
        return false;
    Record& r = ring_[static_cast<size_t>(seq - firstSeq_)];
    if (!r.data)
        return false;
    bytes_ -= r.topicLen + r.payloadLen;
    --live_;
    r.data.reset();
    popErasedFront();
    return true;
}

uint64_t OfflineBuffer::frontSeq() const { return ring_.empty() ? 0 : firstSeq_; }

std::vector<OfflineEntry> OfflineBuffer::takeAll()
{
    std::vector<OfflineEntry> all;
    all.reserve(live_);
    readAfter(0, live_, all);
    // Numbering goes on after the removed entries, so a number is not given out twice.
    firstSeq_ = nextSeq_;
    ring_.clear();
    live_ = 0;
    bytes_ = 0;
    return all;
}
