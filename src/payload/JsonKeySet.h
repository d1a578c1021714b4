// The distinct keys of the tags' JSON paths, numbered once per load, and the
// paths made ready for the payload index (JsonIndex.h) to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "payload/JsonKeyBytes.h"

// A tag's JSON path made ready for lookups: cut into keys, each with its
// number in a key set. Made by JsonKeySet::add.
class JsonKeyPath
{
public:
    const std::string& raw() const { return raw_; }
    const std::vector<std::string>& segments() const { return segments_; }

private:
    friend class JsonKeySet;
    friend class JsonPayloadIndex;

    std::string raw_;
    std::vector<std::string> segments_;
    std::vector<uint32_t> keys_; // per segment: its number in the set, or none
    uint64_t setSerial_ = 0;
};

// The distinct keys of the tags' paths, each numbered. Filled by the thread
// that loads the configuration, before messages flow; then read, without a
// lock, by the indexes of all receiving threads, so it must not change while
// any index uses it.
class JsonKeySet
{
public:
    JsonKeySet();
    JsonKeySet(const JsonKeySet&) = delete;
    JsonKeySet& operator=(const JsonKeySet&) = delete;
    JsonKeySet(JsonKeySet&& other) noexcept;
    JsonKeySet& operator=(JsonKeySet&& other) noexcept;

    // Takes the path's keys into the set. The path is answered by indexes
    // reset with this set, as long as the set lives.
    JsonKeyPath add(const std::string& rawPath);

    size_t size() const { return keys_.size(); }

private:
    friend class JsonPayloadIndex;
    struct Key {
        uint32_t offset; // into bytes_
        uint32_t length;
        uint64_t hash;
    };
    struct Slot {
        uint32_t hashTag; // upper hash bits, to skip most byte compares
        uint32_t key; // kNone for a free slot
    };

    // The number of the key whose bytes these are, or kNone; `padded` when
    // `room` bytes are readable at `bytes`, so words may be compared.
    uint32_t keyNumber(const char* bytes, size_t length, uint64_t hash, bool padded, size_t room) const;
    uint32_t insert(const std::string& key, uint64_t hash);
    void grow();

    uint64_t serial_;
    std::vector<Key> keys_;
    std::string bytes_; // all keys back to back, then zero bytes to read words past the last
    std::vector<Slot> slots_;
};

inline uint32_t JsonKeySet::keyNumber(const char* bytes, size_t length, uint64_t hash, bool padded, size_t room) const
{
    using namespace jsonbytes;
    if (slots_.empty())
        return kNone;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = tagOf(hash);
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        const Slot& slot = slots_[s];
        if (slot.key == kNone)
            return kNone;
        if (slot.hashTag != tag)
            continue;
        const Key& key = keys_[slot.key];
        if (key.length != length)
            continue;
        const char* keyBytes = bytes_.data() + key.offset;
        if (padded ? sameKey(keyBytes, bytes, length, room) : sameBytes(keyBytes, bytes, length))
            return slot.key;
    }
}
