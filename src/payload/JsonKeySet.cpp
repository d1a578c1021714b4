#include "payload/JsonKeySet.h"

#include <atomic>

#include "payload/JsonPath.h"

using namespace jsonbytes;

namespace
{

// Room for `keys` at most half full, so probe runs stay short.
size_t slotCountFor(size_t keys)
{
    size_t count = 16;
    while (count < 2 * keys)
        count *= 2;
    return count;
}
// Serial numbers tell key sets apart, so that a path is never answered with
// the key numbers of another set.
std::atomic<uint64_t> g_nextKeySetSerial { 1 };

} // namespace

JsonKeySet::JsonKeySet()
    : serial_(g_nextKeySetSerial++)
{
}

// A set left behind by a move is empty and takes a new serial number, so
// that paths made with it before cannot be answered by what it holds later.
JsonKeySet::JsonKeySet(JsonKeySet&& other) noexcept
    : serial_(other.serial_)
    , keys_(std::move(other.keys_))
    , bytes_(std::move(other.bytes_))
    , slots_(std::move(other.slots_))
{
    other = JsonKeySet();
}

JsonKeySet& JsonKeySet::operator=(JsonKeySet&& other) noexcept
{
    if (this == &other)
        return *this;
    serial_ = other.serial_;
    keys_ = std::move(other.keys_);
    bytes_ = std::move(other.bytes_);
    slots_ = std::move(other.slots_);
    other.serial_ = g_nextKeySetSerial++;
    other.keys_.clear();
    other.bytes_.clear();
    other.slots_.clear();
    return *this;
}

void JsonKeySet::grow()
{
    std::vector<Slot> slots(slotCountFor(keys_.size() + 1), Slot { 0, kNone });
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < keys_.size(); ++k) {
        size_t s = keys_[k].hash & mask;
        while (slots[s].key != kNone)
            s = (s + 1) & mask;
        slots[s] = Slot { tagOf(keys_[k].hash), k };
    }
    slots_.swap(slots);
}

uint32_t JsonKeySet::insert(const std::string& key, uint64_t hash)
{
    const uint32_t known = keyNumber(key.data(), key.size(), hash, false, 0);
    if (known != kNone)
        return known;
    if (slots_.size() < 2 * (keys_.size() + 1))
        grow();
    const auto number = static_cast<uint32_t>(keys_.size());
    // The padding stays behind the last key.
    if (!bytes_.empty())
        bytes_.resize(bytes_.size() - kKeyPadding);
    keys_.push_back(Key { static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size()), hash });
    bytes_ += key;
    bytes_.append(kKeyPadding, '\0');
    const size_t mask = slots_.size() - 1;
    size_t s = hash & mask;
    while (slots_[s].key != kNone)
        s = (s + 1) & mask;
    slots_[s] = Slot { tagOf(hash), number };
    return number;
}

JsonKeyPath JsonKeySet::add(const std::string& rawPath)
{
    JsonKeyPath path;
    path.raw_ = rawPath;
    path.segments_ = splitJsonPath(rawPath);
    path.setSerial_ = serial_;
    for (const std::string& segment : path.segments_) {
        uint64_t hash;
        const bool seekable = hashSeekableKey(segment, hash) && bytes_.size() + segment.size() < kNone;
        path.keys_.push_back(seekable ? insert(segment, hash) : kNone);
    }
    return path;
}
