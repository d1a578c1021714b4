#include "payload/JsonIndex.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "payload/ExactDecimal.h"
#include "payload/JsonPath.h"
#include "payload/NumberText.h"

using namespace jsonbytes;

namespace {

// The ':' after a key is nearly always within a few bytes; further away the
// sorted list of colons answers.
constexpr uint32_t kNearColon = 8;
// How many pairs after the previous key are tried before a key's list.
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
// Appends base + k for every set bit k of `mask`, lowest first.
uint32_t appendBits(uint64_t mask, uint32_t base, uint32_t* out, uint32_t count)
{
    for (; mask != 0; mask &= mask - 1)
        out[count++] = base + static_cast<uint32_t>(__builtin_ctzll(mask));
    return count;
}

#if defined(__SSE2__)
// Bit k of `quotes` / `colons` tells whether byte k of the 64 at `p` is one.
void markBlock(const char* p, uint64_t& quotes, uint64_t& colons)
{
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i colon = _mm_set1_epi8(':');
    quotes = 0;
    colons = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
        const auto c = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, colon)));
        quotes |= uint64_t{q} << (16 * k);
        colons |= uint64_t{c} << (16 * k);
    }
}
#endif

} // namespace

void JsonPayloadIndex::reset(const std::string& payload, const JsonKeySet& keys)
{
    text_ = &payload;
    length_ = payload.size();
    keys_ = &keys;
    keySerial_ = keys.serial_;
    knownKeys_ = static_cast<uint32_t>(keys.size());
    quoteCount_ = 0;
    colonCount_ = 0;
    plainCount_ = 0;
    startEpoch();
    // Positions are kept in 32 bits, with kNone as the mark for "none".
    usable_ = length_ < kNone;
    if (!usable_)
        return;
    pointIsDot_ = decimalPointIsDot();
    collectMarks();
    listPlainPairs();
    noteKeys();
    sortRepeats();
}

bool JsonPayloadIndex::covers(const std::string& payload) const
{
    return text_ == &payload && length_ == payload.size();
}

// A new epoch makes every key's occurrence from earlier payloads stale
// without touching them; only when the counter wraps are they cleared.
void JsonPayloadIndex::startEpoch()
{
    if (occurrences_.size() < keys_->size())
        occurrences_.resize(keys_->size(), Occurrence{0, 0, 0, kNone});
    if (++epoch_ == 0) {
        std::fill(occurrences_.begin(), occurrences_.end(), Occurrence{0, 0, 0, kNone});
        epoch_ = 1;
    }
    groupFirst_.clear();
    repeatCount_ = 0;
}

// Grows the mark tables ahead of a stretch of `marks` bytes, so that noting
// a mark is a plain store.
inline void JsonPayloadIndex::makeRoom(size_t marks)
{
    if (quoteCount_ + marks <= quotes_.size() && colonCount_ + marks + 1 <= colons_.size())
        return;
    if (quoteCount_ + marks > quotes_.size())
        quotes_.resize(std::max(quotes_.size() * 2, quoteCount_ + marks));
    if (colonCount_ + marks + 1 > colons_.size())
        colons_.resize(std::max(colons_.size() * 2, colonCount_ + marks + 1));
}

void JsonPayloadIndex::collectMarks()
{
    const char* p = text_->data();
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= length_; i += 64) {
        makeRoom(64);
        uint64_t quotes;
        uint64_t colons;
        markBlock(p + i, quotes, colons);
        quoteCount_ = appendBits(quotes, static_cast<uint32_t>(i), quotes_.data(), quoteCount_);
        colonCount_ = appendBits(colons, static_cast<uint32_t>(i), colons_.data(), colonCount_);
    }
#endif
    makeRoom(length_ - i);
    for (; i < length_; ++i) {
        if (p[i] == '"')
            quotes_[quoteCount_++] = static_cast<uint32_t>(i);
        else if (p[i] == ':')
            colons_[colonCount_++] = static_cast<uint32_t>(i);
    }
    colons_[colonCount_] = kNone;
}

// Only pairs without a ':' between their quotes can match a key the index
// looks up; the colons, like the quotes, come in ascending order.
void JsonPayloadIndex::listPlainPairs()
{
    const uint32_t pairs = quoteCount_ < 2 ? 0 : quoteCount_ - 1;
    if (plainPairs_.size() < pairs)
        plainPairs_.resize(std::max<size_t>(plainPairs_.size() * 2, pairs));
    const char* p = text_->data();
    const uint32_t* quotes = quotes_.data();
    const uint32_t* colons = colons_.data();
    PlainPair* plain = plainPairs_.data();
    uint32_t count = 0;
    uint32_t c = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        while (colons[c] < quotes[i])
            ++c;
        if (colons[c] < quotes[i + 1])
            continue;
        const uint32_t length = quotes[i + 1] - quotes[i] - 1;
        // Field by field: a whole struct built on the stack and copied in
        // one piece stalls on store forwarding.
        PlainPair& pair = plain[count++];
        pair.open = quotes[i];
        pair.length = length;
        pair.hash = hashBytes(p + quotes[i] + 1, length);
    }
    plainCount_ = count;
}

// Reads what follows a key's pair now, while its bytes are at hand and
// with nothing waiting on the result: the ':' after it and, when it is a
// plain decimal, the number after that, as a path ending at this pair would
// read them. Other texts (objects, strings, odd numbers) are left for a
// lookup that ends here, so that strtod runs only when asked.
inline void JsonPayloadIndex::noteValue(uint32_t pair)
{
    PlainValue& v = plainValues_[pair];
    v.colon = colonAfter(plainPairs_[pair].open + 1 + plainPairs_[pair].length);
    v.read = v.colon != kNone && readPlainDecimal(text_->data(), length_, v.colon + 1, pointIsDot_, v.value);
}

// Notes, for every pair that is a key of the set, where it occurs.
void JsonPayloadIndex::noteKeys()
{
    const JsonKeySet& keys = *keys_;
    if (keys.slots_.empty())
        return;
    const char* p = text_->data();
    const PlainPair* plain = plainPairs_.data();
    const size_t mask = keys.slots_.size() - 1;
    // The set's slots are hit at random; asking for them a few pairs ahead
    // hides the cache misses of a large set.
    constexpr uint32_t kAhead = 8;
    if (plainKeys_.size() < plainCount_) {
        plainKeys_.resize(std::max<size_t>(plainKeys_.size() * 2, plainCount_));
        plainValues_.resize(plainKeys_.size());
        repeats_.resize(plainKeys_.size());
    }
    for (uint32_t k = 0; k < plainCount_; ++k) {
        if (k + kAhead < plainCount_)
            __builtin_prefetch(&keys.slots_[plain[k + kAhead].hash & mask]);
        const PlainPair& pair = plain[k];
        const uint32_t key = keys.keyNumber(p + pair.open + 1, pair.length, pair.hash, true, length_ - pair.open - 1);
        plainKeys_[k] = key;
        if (key == kNone)
            continue;
        noteValue(k);
        Occurrence& o = occurrences_[key];
        if (o.epoch != epoch_) {
            o.epoch = epoch_;
            o.first = k;
            o.open = pair.open;
            o.group = kNone;
            continue;
        }
        if (o.group == kNone) {
            o.group = static_cast<uint32_t>(groupFirst_.size());
            groupFirst_.push_back(o.first);
        }
        Repeat& r = repeats_[repeatCount_++];
        r.pair = k;
        r.group = o.group;
    }
}

// Lays each group out as its first pair followed by the later ones, which
// repeats_ already holds in ascending order.
void JsonPayloadIndex::sortRepeats()
{
    const size_t groups = groupFirst_.size();
    groupStart_.assign(groups + 1, 0);
    const Repeat* repeats = repeats_.data();
    for (uint32_t i = 0; i < repeatCount_; ++i)
        ++groupStart_[repeats[i].group + 1];
    for (size_t g = 0; g < groups; ++g)
        groupStart_[g + 1] += groupStart_[g] + 1;
    groupOpens_.resize(groupStart_[groups]);
    groupPairs_.resize(groupStart_[groups]);
    groupFill_.resize(groups);
    for (size_t g = 0; g < groups; ++g) {
        groupPairs_[groupStart_[g]] = groupFirst_[g];
        groupFill_[g] = groupStart_[g] + 1;
    }
    for (uint32_t i = 0; i < repeatCount_; ++i)
        groupPairs_[groupFill_[repeats[i].group]++] = repeats[i].pair;
    for (size_t e = 0; e < groupPairs_.size(); ++e)
        groupOpens_[e] = plainPairs_[groupPairs_[e]].open;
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
    const uint32_t near = std::min(plainCount_, from + kNearPairs);
    for (uint32_t k = from; k < near; ++k)
        if (plainKeys_[k] == key && plainPairs_[k].open >= cursor)
            return k;
    const uint32_t* first = groupOpens_.data() + groupStart_[o.group];
    const uint32_t* last = groupOpens_.data() + groupStart_[o.group + 1];
    if (last[-1] < cursor)
        return kNone;
    return groupPairs_[groupStart_[o.group] + (firstNotBelow(first, last, cursor) - first)];
}

// The first ':' after `close`, or kNone.
inline uint32_t JsonPayloadIndex::colonAfter(uint32_t close) const
{
    const char* p = text_->data();
    const size_t near = std::min<size_t>(length_, size_t{close} + 1 + kNearColon);
    for (size_t i = size_t{close} + 1; i < near; ++i)
        if (p[i] == ':')
            return static_cast<uint32_t>(i);
    return *std::upper_bound(colons_.begin(), colons_.begin() + colonCount_, close);
}

inline bool JsonPayloadIndex::readNumberAt(uint32_t pos, double& out) const
{
    if (readPlainDecimal(text_->data(), length_, pos, pointIsDot_, out))
        return true;
    return parseScalarAt(*text_, pos, out);
}

// Follows the keys the way the forward scan does. `keyAt` gives the set's
// number of key k, or kNone when the index cannot look it up.
template <typename KeyAt>
JsonPayloadIndex::Answer JsonPayloadIndex::walk(size_t keys, KeyAt keyAt, double& out) const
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
