// Building the payload index: one pass over the payload, a window at a
// time, keeping the colons and the occurrences of the set's keys within the
// memory budget. The lookups are in JsonIndex.cpp.
#include "payload/JsonIndex.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "payload/ExactDecimal.h"
#include "payload/JsonPath.h"
#include "payload/NumberText.h"

using namespace jsonbytes;

namespace
{

// The ':' after a key is nearly always within a few bytes; further away the
// sorted list of colons answers.
constexpr uint32_t kNearColon = 8;
// The payload is indexed in windows of this many bytes: the quotes and the
// pairs of one window at a time, so that only the pairs that are keys of
// the set are kept for the whole payload.
#if defined(JSON_INDEX_WINDOW_BYTES)
// Builds that test the windows' seams use tiny windows.
constexpr size_t kWindowBytes = JSON_INDEX_WINDOW_BYTES;
#else
constexpr size_t kWindowBytes = 1 << 16;
#endif
// What the index may hold for a payload, per payload byte; past it the
// forward scan answers. Ordinary documents stay far below: only the tags'
// keys are kept.
constexpr size_t kBudgetBytesPerPayloadByte = 4;
// And this much for any payload, so that small ones are always indexed.
constexpr size_t kBudgetSlackBytes = 1 << 20;
// Tables larger than this are given back by trim() after a message.
constexpr size_t kKeptTableBytes = 1 << 20;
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
        quotes |= uint64_t { q } << (16 * k);
        colons |= uint64_t { c } << (16 * k);
    }
}
#endif

} // namespace

void JsonPayloadIndex::reset(const std::string& payload, const JsonKeySet& keys, const std::atomic<bool>* stop)
{
    text_ = &payload;
    length_ = payload.size();
    keys_ = &keys;
    keySerial_ = keys.serial_;
    knownKeys_ = static_cast<uint32_t>(keys.size());
    quoteCount_ = 0;
    colonCount_ = 0;
    plainCount_ = 0;
    keyedCount_ = 0;
    carriedQuote_ = kNone;
    pairColon_ = 0;
    overflow_ = false;
    startEpoch();
    // Positions are kept in 32 bits, with kNone as the mark for "none".
    usable_ = length_ < kNone;
    if (!usable_)
        return;
    pointIsDot_ = decimalPointIsDot();
    for (size_t from = 0; from < length_; from += kWindowBytes) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            usable_ = false; // the caller abandons the payload
            return;
        }
        const size_t to = std::min(length_, from + kWindowBytes);
        collectMarks(from, to);
        listPlainPairs();
        noteKeys();
        if (overBudget()) {
            // More occurrences of the tags' keys than the index may hold
            // for a payload of this size: the forward scan answers instead,
            // in constant memory.
            usable_ = false;
            return;
        }
    }
    if (colons_.size() <= colonCount_) // an empty payload had no window
        colons_.resize(colonCount_ + 1);
    colons_[colonCount_] = kNone;
    for (uint32_t k = 0; k < keyedCount_; ++k)
        noteValue(k);
    sortRepeats();
}

// The occurrences of the keys and the colons this payload has, against a
// bound of a few bytes per payload byte. The entries count, not the tables'
// sizes: after trim() a table may keep up to kKeptTableBytes from a larger
// message, which is no reason to leave a small one to the forward scan.
bool JsonPayloadIndex::overBudget() const
{
    return overflow_ || colonBytes(colonCount_) + keyedBytes(keyedCount_) > budgetBytes();
}

size_t JsonPayloadIndex::budgetBytes() const { return kBudgetBytesPerPayloadByte * length_ + kBudgetSlackBytes; }

size_t JsonPayloadIndex::colonBytes(size_t colons) { return colons * sizeof(uint32_t); }

// A key's occurrence costs its pair, key number and value, and a repeat
// entry with its two group slots.
size_t JsonPayloadIndex::keyedBytes(size_t pairs)
{
    return pairs * (sizeof(PlainPair) + sizeof(uint32_t) + sizeof(PlainValue) + sizeof(Repeat) + 2 * sizeof(uint32_t));
}

bool JsonPayloadIndex::trim()
{
    bool released = false;
    const auto shrink = [&released](auto& v) {
        if (v.capacity() * sizeof(v[0]) <= kKeptTableBytes)
            return;
        std::remove_reference_t<decltype(v)>().swap(v);
        released = true;
    };
    shrink(quotes_);
    shrink(colons_);
    shrink(plainPairs_);
    shrink(plainKeys_);
    shrink(plainValues_);
    shrink(repeats_);
    shrink(groupPairs_);
    shrink(groupOpens_);
    shrink(groupStart_);
    shrink(groupFirst_);
    shrink(groupFill_);
    shrink(keyedPairs_);
    // The tables now describe nothing; the next reset() fills them again.
    usable_ = false;
    text_ = nullptr;
    return released;
}

size_t JsonPayloadIndex::tableBytes() const
{
    return quotes_.capacity() * sizeof(uint32_t) + colons_.capacity() * sizeof(uint32_t)
        + plainPairs_.capacity() * sizeof(PlainPair) + plainKeys_.capacity() * sizeof(uint32_t)
        + plainValues_.capacity() * sizeof(PlainValue) + repeats_.capacity() * sizeof(Repeat)
        + (groupPairs_.capacity() + groupOpens_.capacity() + groupStart_.capacity() + groupFirst_.capacity()
              + groupFill_.capacity())
        * sizeof(uint32_t)
        + keyedPairs_.capacity() * sizeof(PlainPair) + occurrences_.capacity() * sizeof(Occurrence);
}

// A new epoch makes every key's occurrence from earlier payloads stale
// without touching them; only when the counter wraps are they cleared.
void JsonPayloadIndex::startEpoch()
{
    if (occurrences_.size() < keys_->size())
        occurrences_.resize(keys_->size(), Occurrence { 0, 0, 0, kNone });
    if (++epoch_ == 0) {
        std::fill(occurrences_.begin(), occurrences_.end(), Occurrence { 0, 0, 0, kNone });
        epoch_ = 1;
    }
    groupFirst_.clear();
    repeatCount_ = 0;
}

// Grows the mark tables ahead of a stretch of `marks` bytes, so that noting
// a mark is a plain store. The quotes are a window's only; the colons are
// kept for the whole payload.
inline void JsonPayloadIndex::makeRoom(size_t marks)
{
    if (quoteCount_ + marks <= quotes_.size() && colonCount_ + marks + 1 <= colons_.size())
        return;
    if (quoteCount_ + marks > quotes_.size())
        quotes_.resize(std::max(quotes_.size() * 2, quoteCount_ + marks));
    if (colonCount_ + marks + 1 > colons_.size()) {
        // Doubling, but never past what the budget or the payload allows.
        const size_t need = colonCount_ + marks + 1;
        const size_t cap = std::max(need, std::min(length_ + 1, budgetBytes() / sizeof(uint32_t)));
        colons_.resize(std::min(std::max(colons_.size() * 2, need), cap));
    }
}

// The quotes of bytes [from, to), after the last quote of the window before,
// and the colons, appended to the payload's.
void JsonPayloadIndex::collectMarks(size_t from, size_t to)
{
    const char* p = text_->data();
    quoteCount_ = 0;
    makeRoom(1);
    if (carriedQuote_ != kNone)
        quotes_[quoteCount_++] = carriedQuote_;
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 64 <= to; i += 64) {
        makeRoom(64);
        uint64_t quotes;
        uint64_t colons;
        markBlock(p + i, quotes, colons);
        quoteCount_ = appendBits(quotes, static_cast<uint32_t>(i), quotes_.data(), quoteCount_);
        colonCount_ = appendBits(colons, static_cast<uint32_t>(i), colons_.data(), colonCount_);
    }
#endif
    makeRoom(to - i);
    for (; i < to; ++i) {
        if (p[i] == '"')
            quotes_[quoteCount_++] = static_cast<uint32_t>(i);
        else if (p[i] == ':')
            colons_[colonCount_++] = static_cast<uint32_t>(i);
    }
    colons_[colonCount_] = kNone;
    carriedQuote_ = quoteCount_ > 0 ? quotes_[quoteCount_ - 1] : kNone;
}

// Only pairs without a ':' between their quotes can match a key the index
// looks up; the colons, like the quotes, come in ascending order. The
// window's pairs; the last quote opens the first pair of the next window.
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
    uint32_t c = pairColon_;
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
    // The colons before the window's last quote are behind every later pair.
    while (pairs > 0 && colons[c] < quotes[pairs])
        ++c;
    pairColon_ = c;
    plainCount_ = count;
}

// Reads what follows a key's pair, once the payload's colons are known,
// with nothing waiting on the result: the ':' after it and, when it is a
// plain decimal, the number after that, as a path ending at this pair would
// read them. Other texts (objects, strings, odd numbers) are left for a
// lookup that ends here, so that strtod runs only when asked.
inline void JsonPayloadIndex::noteValue(uint32_t pair)
{
    PlainValue& v = plainValues_[pair];
    v.colon = colonAfter(keyedPairs_[pair].open + 1 + keyedPairs_[pair].length);
    v.read = v.colon != kNone && readPlainDecimal(text_->data(), length_, v.colon + 1, pointIsDot_, v.value);
}

// Notes, for every pair of the window that is a key of the set, where it
// occurs. Only such pairs are kept; they are numbered in payload order.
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
    for (uint32_t k = 0; k < plainCount_; ++k) {
        if (k + kAhead < plainCount_)
            __builtin_prefetch(&keys.slots_[plain[k + kAhead].hash & mask]);
        const PlainPair& pair = plain[k];
        const uint32_t key = keys.keyNumber(p + pair.open + 1, pair.length, pair.hash, true, length_ - pair.open - 1);
        if (key == kNone)
            continue;
        if (keyedCount_ == keyedPairs_.size()) {
            const size_t room = budgetBytes() - std::min(budgetBytes(), colonBytes(colonCount_));
            const size_t grown = std::min(std::max<size_t>(64, keyedPairs_.size() * 2), room / keyedBytes(1));
            if (grown <= keyedCount_) {
                overflow_ = true; // the caller sees overBudget() after the window
                return;
            }
            keyedPairs_.resize(grown);
            plainKeys_.resize(grown);
            plainValues_.resize(grown);
            repeats_.resize(grown);
        }
        const uint32_t n = keyedCount_++;
        keyedPairs_[n] = pair;
        plainKeys_[n] = key;
        Occurrence& o = occurrences_[key];
        if (o.epoch != epoch_) {
            o.epoch = epoch_;
            o.first = n;
            o.open = pair.open;
            o.group = kNone;
            continue;
        }
        if (o.group == kNone) {
            o.group = static_cast<uint32_t>(groupFirst_.size());
            groupFirst_.push_back(o.first);
        }
        Repeat& r = repeats_[repeatCount_++];
        r.pair = n;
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
        groupOpens_[e] = keyedPairs_[groupPairs_[e]].open;
}

// The first ':' after `close`, or kNone.
uint32_t JsonPayloadIndex::colonAfter(uint32_t close) const
{
    const char* p = text_->data();
    const size_t near = std::min<size_t>(length_, size_t { close } + 1 + kNearColon);
    for (size_t i = size_t { close } + 1; i < near; ++i)
        if (p[i] == ':')
            return static_cast<uint32_t>(i);
    return *std::upper_bound(colons_.begin(), colons_.begin() + colonCount_, close);
}
