// The in-memory offline store: a ring of compact records, one heap block per
// entry holding topic and payload together.
//
// Memory per entry is the topic and payload bytes plus a constant: the
// 32-byte record in a std::deque block and the allocator's header of the
// entry's one block (measured in bench/OfflineBench.cpp; see
// docs/store-and-forward.md).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "OfflineStore.h"

class OfflineBuffer final : public OfflineStore
{
public:
    // maxCount > 0 entries, maxBytes > 0 bytes of topic and payload.
    OfflineBuffer(size_t maxCount, size_t maxBytes);

    OfflineAppend append(OfflineEntry& entry) override;
    size_t readAfter(uint64_t afterSeq, size_t max, std::vector<OfflineEntry>& out) override;
    bool erase(uint64_t seq) override;
    uint64_t frontSeq() const override;
    uint64_t backSeq() const override { return live_ > 0 ? nextSeq_ - 1 : 0; }
    size_t count() const override { return live_; }
    size_t bytes() const override { return bytes_; }
    std::vector<OfflineEntry> takeAll() override;

private:
    struct Record {
        std::unique_ptr<char[]> data; // topic bytes then payload bytes; null once erased
        uint32_t topicLen = 0;
        uint32_t payloadLen = 0;
        int64_t createdMs = 0;
        uint8_t qos = 0;
        uint8_t retain = 0;
    };

    void dropFront();
    void popErasedFront();
    OfflineEntry entryAt(size_t i) const;

    size_t maxCount_;
    size_t maxBytes_;
    std::deque<Record> ring_; // ring_[i] holds seq firstSeq_ + i
    uint64_t firstSeq_ = 1;
    uint64_t nextSeq_ = 1;
    size_t live_ = 0; // records not erased
    size_t bytes_ = 0;
};
