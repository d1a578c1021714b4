#include "payload/JsonIndex.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "payload/JsonPath.h"
#include "payload/NumberText.h"

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Word-at-a-time reading takes the first byte in memory as the lowest.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif
// Zero bytes after a key set's keys, so that a key of up to this many bytes
// can be compared as two words.
constexpr size_t kKeyPadding = 16;
// The ':' after a key is nearly always within a few bytes; further away the
// sorted list of colons answers.
constexpr uint32_t kNearColon = 8;
// How many pairs after the previous key are tried before a key's list.
constexpr uint32_t kNearPairs = 16;

uint64_t load64(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t load32(const char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t fold(uint64_t x)
{
    x *= 0xbf58476d1ce4e5b9ULL;
    return x ^ (x >> 31);
}

// The last 1 to 7 bytes as one word, read without touching a byte past them.
uint64_t tailWord(const char* p, size_t n)
{
    if (n >= 4)
        return load32(p) | (load32(p + n - 4) << 32);
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (uint64_t{u[n / 2]} << 8) | (uint64_t{u[n - 1]} << 16);
}

// Keys are short and mostly unique, so a word-at-a-time mix is enough; equal
// hashes are always confirmed byte by byte. The words cover every byte; the
// last may overlap the one before it, and as the length is mixed in that
// loses nothing. `seen` gets every word, so callers can check the bytes on
// the way.
template <typename Seen> uint64_t hashWords(const char* p, size_t n, Seen seen)
{
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    const auto mix = [&h, &seen](uint64_t word) {
        seen(word);
        h = fold(h ^ word);
    };
    if (n > 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            mix(load64(p + i));
        mix(load64(p + n - 8));
    } else if (n == 8) {
        mix(load64(p));
    } else if (n > 0) {
        mix(tailWord(p, n));
    }
    h = fold(h ^ (h >> 29));
#if defined(JSON_INDEX_HASH_MASK)
    // Builds that test the byte comparisons squeeze all keys into few hashes.
    h &= JSON_INDEX_HASH_MASK;
#endif
    return h;
}

uint64_t hashBytes(const char* p, size_t n)
{
    return hashWords(p, n, [](uint64_t) {});
}

// Nonzero when some byte of `word` is `c` (and `c` is not zero).
uint64_t hasByte(uint64_t word, char c)
{
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & (kOnes << 7);
}

// The hash of a key, or false for keys the index cannot look up: a quote
// ends a match early, and pairs with a ':' were never grouped.
bool hashSeekableKey(const std::string& key, uint64_t& hash)
{
    uint64_t marks = 0;
    hash = hashWords(key.data(), key.size(), [&marks](uint64_t w) { marks |= hasByte(w, '"') | hasByte(w, ':'); });
    return marks == 0;
}

uint32_t tagOf(uint64_t hash)
{
    return static_cast<uint32_t>(hash >> 32);
}

// Room for `keys` at most half full, so probe runs stay short.
size_t slotCountFor(size_t keys)
{
    size_t count = 16;
    while (count < 2 * keys)
        count *= 2;
    return count;
}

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

bool sameBytes(const char* a, const char* b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// Whether the first `n` (at most 16) bytes at `a` and `b` agree, with 16
// bytes readable at both.
bool sameWords(const char* a, const char* b, size_t n)
{
    const uint64_t low = load64(a) ^ load64(b);
    const uint64_t high = load64(a + 8) ^ load64(b + 8);
    const uint64_t lowMask = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    const uint64_t highMask = n >= 16 ? ~uint64_t{0} : n <= 8 ? 0 : (uint64_t{1} << (8 * (n - 8))) - 1;
    return ((low & lowMask) | (high & highMask)) == 0;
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

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A plain decimal number: its digits as one integer and a power of ten.
struct Decimal {
    bool negative = false;
    uint64_t mantissa = 0;
    int scale = 0;
};

// Appends the run of digits at `s` to `m`; where the run ends. Past 19
// digits `m` overflows, and the caller gives up on it.
const char* takeDigits(const char* s, const char* end, uint64_t& m)
{
    uint64_t value = m;
    for (; s < end; ++s) {
        const unsigned digit = static_cast<unsigned char>(*s) - unsigned{'0'};
        if (digit > 9)
            break;
        value = value * 10 + digit;
    }
    m = value;
    return s;
}

// Reads "e", an optional sign and one to four digits into the scale.
bool takeExponent(const char*& s, const char* end, Decimal& d)
{
    ++s;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-'))
        negative = *s++ == '-';
    int exponent = 0;
    int count = 0;
    for (; s < end && isDigit(*s); ++s) {
        if (++count > 4)
            return false;
        exponent = exponent * 10 + (*s - '0');
    }
    d.scale += negative ? -exponent : exponent;
    return count > 0;
}

// Parses [-]digits[.digits][e[sign]digits] at `s`, up to 19 digits so the
// integer cannot overflow, and only when the run of number characters ends
// right after it: false for anything else.
bool takeDecimal(const char* s, const char* end, bool pointIsDot, Decimal& d)
{
    d.negative = s < end && *s == '-';
    s += d.negative;
    const char* const first = s;
    uint64_t m = 0;
    s = takeDigits(s, end, m);
    long digits = s - first;
    if (s < end && *s == '.') {
        if (!pointIsDot)
            return false;
        const char* const fraction = ++s;
        s = takeDigits(s, end, m);
        d.scale = -static_cast<int>(s - fraction);
        digits += s - fraction;
    }
    if (digits == 0 || digits > 19)
        return false;
    d.mantissa = m;
    if (s < end && (*s == 'e' || *s == 'E') && !takeExponent(s, end, d))
        return false;
    return s == end || !isNumberChar(*s);
}

// The usual shape, [-]digits[.digits] with up to 15 digits in all and then a
// byte that is no number character. Such digits are below 2^53 and the
// point moves them at most 15 places, so the value is one exact integer
// divided by one exact power of ten. Reads without checking for the end of
// the text: a std::string's terminating NUL ends every run of digits.
bool readShortDecimal(const char* s, double& out)
{
    static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = *s == '-';
    s += negative;
    const char* const first = s;
    uint64_t m = 0;
    for (unsigned digit; (digit = static_cast<unsigned char>(*s) - unsigned{'0'}) <= 9; ++s)
        m = m * 10 + digit;
    long digits = s - first;
    long fraction = 0;
    if (*s == '.') {
        const char* const start = ++s;
        for (unsigned digit; (digit = static_cast<unsigned char>(*s) - unsigned{'0'}) <= 9; ++s)
            m = m * 10 + digit;
        fraction = s - start;
        digits += fraction;
    }
    if (digits == 0 || digits > 15 || isNumberChar(*s))
        return false;
    const double value = negative ? -static_cast<double>(m) : static_cast<double>(m);
    out = value / kPowersOfTen[fraction];
    return true;
}

// The forward scan hands every number to strtod, which rounds correctly.
// When the digits fit in 53 bits and the power of ten is at most 1e22, both
// are exact doubles and one multiplication or division, rounded once in the
// current rounding mode, gives the same bits; anything else goes to strtod.
// `p` is the data of a std::string of `n` bytes, so p[n] is a NUL.
inline bool readPlainDecimal(const char* p, size_t n, size_t pos, bool pointIsDot, double& out)
{
#if FLT_EVAL_METHOD != 0
    return false;
#endif
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr int kLargestPower = 22;
    constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
    while (pos < n && (p[pos] == ' ' || p[pos] == '\t'))
        ++pos;
    if (pointIsDot && pos < n && readShortDecimal(p + pos, out))
        return true;
    Decimal d;
    if (!takeDecimal(p + pos, p + n, pointIsDot, d))
        return false;
    if (d.mantissa == 0) {
        out = d.negative ? -0.0 : 0.0;
        return true;
    }
    if (d.mantissa > kExactMantissa || d.scale < -kLargestPower || d.scale > kLargestPower)
        return false;
    const double m = d.negative ? -static_cast<double>(d.mantissa) : static_cast<double>(d.mantissa);
    out = d.scale >= 0 ? m * kPowersOfTen[d.scale] : m / kPowersOfTen[-d.scale];
    return true;
}

// Serial numbers tell key sets apart, so that a path is never answered with
// the key numbers of another set.
std::atomic<uint64_t> g_nextKeySetSerial{1};

// Whether the `length` bytes at `bytes` (with `room` bytes readable there)
// are the set's key, whose bytes are followed by zero padding.
bool sameKey(const char* key, const char* bytes, size_t length, size_t room)
{
    if (kLittleEndian && length <= kKeyPadding && room >= kKeyPadding)
        return sameWords(key, bytes, length);
    return sameBytes(key, bytes, length);
}

} // namespace

JsonKeySet::JsonKeySet() : serial_(g_nextKeySetSerial++) {}

// A set left behind by a move is empty and takes a new serial number, so
// that paths made with it before cannot be answered by what it holds later.
JsonKeySet::JsonKeySet(JsonKeySet&& other) noexcept
    : serial_(other.serial_), keys_(std::move(other.keys_)), bytes_(std::move(other.bytes_)),
      slots_(std::move(other.slots_))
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

inline uint32_t JsonKeySet::find(const char* bytes, size_t length, uint64_t hash, bool padded, size_t room) const
{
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

void JsonKeySet::grow()
{
    std::vector<Slot> slots(slotCountFor(keys_.size() + 1), Slot{0, kNone});
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < keys_.size(); ++k) {
        size_t s = keys_[k].hash & mask;
        while (slots[s].key != kNone)
            s = (s + 1) & mask;
        slots[s] = Slot{tagOf(keys_[k].hash), k};
    }
    slots_.swap(slots);
}

uint32_t JsonKeySet::insert(const std::string& key, uint64_t hash)
{
    const uint32_t known = find(key.data(), key.size(), hash, false, 0);
    if (known != kNone)
        return known;
    if (slots_.size() < 2 * (keys_.size() + 1))
        grow();
    const auto number = static_cast<uint32_t>(keys_.size());
    // The padding stays behind the last key.
    if (!bytes_.empty())
        bytes_.resize(bytes_.size() - kKeyPadding);
    keys_.push_back(Key{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size()), hash});
    bytes_ += key;
    bytes_.append(kKeyPadding, '\0');
    const size_t mask = slots_.size() - 1;
    size_t s = hash & mask;
    while (slots_[s].key != kNone)
        s = (s + 1) & mask;
    slots_[s] = Slot{tagOf(hash), number};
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
        const uint32_t key = keys.find(p + pair.open + 1, pair.length, pair.hash, true, length_ - pair.open - 1);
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
        const uint32_t key = set.find(segment.data(), segment.size(), hash, false, 0);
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
