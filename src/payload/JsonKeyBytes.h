// Word-at-a-time byte helpers that the JSON key set and the payload index
// share: hashing a key, comparing padded keys, and the "none" mark of both.
// Inline so that the index's per-pair key lookups stay one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace jsonbytes
{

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

inline uint64_t load64(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load32(const char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t fold(uint64_t x)
{
    x *= 0xbf58476d1ce4e5b9ULL;
    return x ^ (x >> 31);
}

// The last 1 to 7 bytes as one word, read without touching a byte past them.
inline uint64_t tailWord(const char* p, size_t n)
{
    if (n >= 4)
        return load32(p) | (load32(p + n - 4) << 32);
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (uint64_t { u[n / 2] } << 8) | (uint64_t { u[n - 1] } << 16);
}

// Keys are short and mostly unique, so a word-at-a-time mix is enough; equal
// hashes are always confirmed byte by byte. The words cover every byte; the
// last may overlap the one before it, and as the length is mixed in that
// loses nothing. `seen` gets every word, so callers can check the bytes on
// the way.
template <typename Seen> inline uint64_t hashWords(const char* p, size_t n, Seen seen)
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

inline uint64_t hashBytes(const char* p, size_t n)
{
    return hashWords(p, n, [](uint64_t) {});
}

// Nonzero when some byte of `word` is `c` (and `c` is not zero).
inline uint64_t hasByte(uint64_t word, char c)
{
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & (kOnes << 7);
}

// The hash of a key, or false for keys the index cannot look up: a quote
// ends a match early, and pairs with a ':' were never grouped.
inline bool hashSeekableKey(const std::string& key, uint64_t& hash)
{
    uint64_t marks = 0;
    hash = hashWords(key.data(), key.size(), [&marks](uint64_t w) { marks |= hasByte(w, '"') | hasByte(w, ':'); });
    return marks == 0;
}

inline uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

inline bool sameBytes(const char* a, const char* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Whether the first `n` (at most 16) bytes at `a` and `b` agree, with 16
// bytes readable at both.
inline bool sameWords(const char* a, const char* b, size_t n)
{
    const uint64_t low = load64(a) ^ load64(b);
    const uint64_t high = load64(a + 8) ^ load64(b + 8);
    const uint64_t lowMask = n >= 8 ? ~uint64_t { 0 } : (uint64_t { 1 } << (8 * n)) - 1;
    const uint64_t highMask = n >= 16 ? ~uint64_t { 0 } : n <= 8 ? 0 : (uint64_t { 1 } << (8 * (n - 8))) - 1;
    return ((low & lowMask) | (high & highMask)) == 0;
}

// Whether the `length` bytes at `bytes` (with `room` bytes readable there)
// are the set's key, whose bytes are followed by zero padding.
inline bool sameKey(const char* key, const char* bytes, size_t length, size_t room)
{
    if (kLittleEndian && length <= kKeyPadding && room >= kKeyPadding)
        return sameWords(key, bytes, length);
    return sameBytes(key, bytes, length);
}

} // namespace jsonbytes
