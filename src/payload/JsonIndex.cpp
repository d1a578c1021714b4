// Answering the tags' paths from the payload index; building it is in
// JsonIndexBuild.cpp.
#include "payload/JsonIndex.h"

#include <algorithm>
#include <cstring>

#include "payload/ExactDecimal.h"
#include "payload/JsonPath.h"
#include "payload/NumberText.h"

using namespace jsonbytes;

namespace
{

// How many key pairs after the previous key are tried before a key's list.
constexpr uint32_t kNearPairs = 16;
// std::lower_bound over a range of at least one entry, without the branches
// it mispredicts on every step.
const uint32_t* firstNotBelow(const uint32_t* first, const uint32_t* last, uint32_t value)
{
    size_t count = static_cast<size_t>(last - first);
    while (count > 1) {
        const size_t half = count / 2;
        first = first[half] < value ? first + half : first;
        count -= half;
    }
    return first + (*first < value);
}

} // namespace

bool JsonPayloadIndex::covers(const std::string& payload) const
{
    return text_ == &payload && length_ == payload.size();
}

// The key's first plain pair whose opening quote is at or after `cursor`,
// or kNone. No plain pair before `from` opens at or after `cursor`.
uint32_t JsonPayloadIndex::firstPairFrom(uint32_t key, const Occurrence& o, uint32_t cursor, uint32_t from) const
{
    if (o.open >= cursor)
        return o.first;
    if (o.group == kNone)
        return kNone;
    // The keys below a parent mostly follow it closely, so the next few
    // pairs are tried in order before the key's whole list.
    const uint32_t near = std::min(keyedCount_, from + kNearPairs);
    for (uint32_t k = from; k < near; ++k)
        if (plainKeys_[k] == key && keyedPairs_[k].open >= cursor)
            return k;
    const uint32_t* first = groupOpens_.data() + groupStart_[o.group];
    const uint32_t* last = groupOpens_.data() + groupStart_[o.group + 1];
    if (last[-1] < cursor)
        return kNone;
    return groupPairs_[groupStart_[o.group] + (firstNotBelow(first, last, cursor) - first)];
}

inline bool JsonPayloadIndex::readNumberAt(uint32_t pos, double& out) const
{
    if (readPlainDecimal(text_->data(), length_, pos, pointIsDot_, out))
        return true;
    return parseScalarAt(*text_, pos, out);
}

// Follows the keys the way the forward scan does. `keyAt` gives the set's
// number of key k, or kNone when the index cannot look it up.
template <typename KeyAt> JsonPayloadIndex::Answer JsonPayloadIndex::walk(size_t keys, KeyAt keyAt, double& out) const
{
    if (keys == 0)
        return Answer::Missing;
    uint32_t cursor = 0;
    uint32_t from = 0;
    for (size_t k = 0; k < keys; ++k) {
        const uint32_t key = keyAt(k);
        if (key == kNone)
            return Answer::Unanswerable;
        const Occurrence& o = occurrences_[key];
        const uint32_t pair = o.epoch != epoch_ ? kNone : firstPairFrom(key, o, cursor, from);
        if (pair == kNone)
            return Answer::Missing;
        const PlainValue& v = plainValues_[pair];
        if (v.colon == kNone)
            return Answer::Missing;
        if (k + 1 == keys) {
            if (!v.read)
                return readNumberAt(v.colon + 1, out) ? Answer::Found : Answer::Missing;
            out = v.value;
            return Answer::Found;
        }
        cursor = v.colon + 1;
        from = pair + 1;
    }
    return Answer::Missing;
}

JsonPayloadIndex::Answer JsonPayloadIndex::lookup(const JsonKeyPath& path, double& out) const
{
    if (!usable_ || path.setSerial_ != keySerial_)
        return Answer::Unanswerable;
    // Keys added to the set after reset() were not looked for.
    const uint32_t known = knownKeys_;
    const auto keyAt = [&path, known](size_t k) { return path.keys_[k] < known ? path.keys_[k] : kNone; };
    return walk(path.keys_.size(), keyAt, out);
}

JsonPayloadIndex::Answer JsonPayloadIndex::lookup(const std::vector<std::string>& segments, double& out) const
{
    if (!usable_)
        return Answer::Unanswerable;
    const JsonKeySet& set = *keys_;
    const uint32_t known = knownKeys_;
    const auto keyAt = [&segments, &set, known](size_t k) {
        const std::string& segment = segments[k];
        uint64_t hash;
        if (!hashSeekableKey(segment, hash))
            return kNone;
        const uint32_t key = set.keyNumber(segment.data(), segment.size(), hash, false, 0);
        return key < known ? key : kNone;
    };
    return walk(segments.size(), keyAt, out);
}

JsonPayloadIndex& threadJsonIndex()
{
    thread_local JsonPayloadIndex index;
    return index;
}

bool lookupPath(const JsonPayloadIndex& index, const JsonKeyPath& path, const std::string& payload, double& out)
{
    if (index.covers(payload)) {
        const JsonPayloadIndex::Answer answer = index.lookup(path, out);
        if (answer != JsonPayloadIndex::Answer::Unanswerable)
            return answer == JsonPayloadIndex::Answer::Found;
    }
    return extractJsonPathValue(payload, path.raw(), out);
}

bool lookupPath(const JsonPayloadIndex& index, const std::string& rawPath, const std::vector<std::string>& segments,
    const std::string& payload, double& out)
{
    if (index.covers(payload)) {
        const JsonPayloadIndex::Answer answer = index.lookup(segments, out);
        if (answer != JsonPayloadIndex::Answer::Unanswerable)
            return answer == JsonPayloadIndex::Answer::Found;
    }
    return extractJsonPathValue(payload, rawPath, out);
}
