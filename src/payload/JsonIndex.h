// An index over one inbound JSON payload that answers the tags' path lookups
// with the very results of the forward scan (extractJsonPathValue), without
// scanning the payload once per tag.
//
// Why it can be exact: a key without a double quote is searched as the needle
// `"key"`. A match starts at some '"' of the payload and, since the key holds
// no quote, ends at the very next '"'. So the only places a key can match are
// the pairs of consecutive quote characters, and the bytes between the two
// quotes of a pair decide whether it matches. One pass over the payload, a
// 64 KiB window at a time, lists the window's quotes and the payload's ':';
// each pair whose bytes equal a key of the tags is noted under that key, in
// ascending order, and once the pass is done with the first ':' after it and
// the number after that ':'. Only those pairs and the colons outlive their
// window, so the index holds at most a few bytes per payload byte; a payload
// that would need more (a flood of one key) is left to the scan. A lookup picks, per key, the first noted
// pair at or after the cursor, which is what the forward search would have
// found, and goes on after its ':'. So a message costs one pass over the
// payload plus, per tag, a few steps per key, instead of a pass per tag.
//
// Pairs whose bytes hold a ':' are never noted: in JSON text those are the
// stretches between a key and its value ("a":1,"b" gives :1,), about half of
// all pairs. Only a key with a ':' could match them, so keys holding a ':' or
// a quote, like keys the index was not told about, are left to the scan.
//
// The keys come from a JsonKeySet filled once per configuration load with
// every tag's path. One index serves one payload at a time, on one thread.
// The payload text is not copied: it must stay alive and unchanged while the
// index is used, and reset() must be called again for every new payload. The
// storage is kept between payloads, so after the first few messages nothing
// is allocated; trim() gives back what a large payload made grow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "payload/JsonKeySet.h"

// Every field belongs to the one thread that uses the index; no lock.
class JsonPayloadIndex
{
public:
    enum class Answer {
        Found, // `out` holds the number the forward scan finds
        Missing, // the forward scan finds nothing; `out` untouched
        Unanswerable // the index cannot tell; ask the forward scan
    };

    // Indexes `payload` for the keys of `keys`, forgetting the previous
    // payload. Linear in the payload's length. Also notes the decimal point
    // of the calling thread's locale, which the number conversion follows.
    // Memory: the colons and the occurrences of the set's keys, at most a few
    // bytes per payload byte (past that the index gives up and every lookup
    // is Unanswerable). With `stop` set the indexing checks it between
    // windows and, once it is true, ends with nothing indexed.
    void reset(const std::string& payload, const JsonKeySet& keys, const std::atomic<bool>* stop = nullptr);

    // Gives back tables grown large by a large payload; the index then
    // answers nothing until the next reset(). Cheap when nothing is large;
    // true when something was given back.
    bool trim();
    // Bytes the index's tables hold (their capacity).
    size_t tableBytes() const;

    // The result the forward scan gives for the path, or Unanswerable: when
    // a key contains a double quote or a ':', when the path is not from the
    // index's key set or came into it after reset(), when nothing was
    // indexed, or when the payload is 4 GiB or longer (positions are kept in
    // 32 bits).
    Answer lookup(const JsonKeyPath& path, double& out) const;
    // The same for a path already cut into `segments` by splitJsonPath; each
    // key is looked for in the key set on the way, and one that is not there
    // makes the path Unanswerable.
    Answer lookup(const std::vector<std::string>& segments, double& out) const;

    // True when the last reset() was given this very string object at its
    // current length. It cannot tell whether the bytes changed since.
    bool covers(const std::string& payload) const;

private:
    // Where a key of the set occurs in the payload; valid in one epoch only.
    struct Occurrence {
        uint32_t epoch;
        uint32_t first; // the key's first plain pair
        uint32_t open; // and that pair's opening quote
        uint32_t group; // kNone while the key was seen once
    };
    struct Repeat {
        uint32_t pair;
        uint32_t group;
    };
    struct PlainPair {
        uint32_t open;
        uint32_t length;
        uint64_t hash;
    };
    // What a path ending at a key's pair reads there.
    struct PlainValue {
        double value; // when read
        uint32_t colon; // the first ':' after the pair, or kNone
        bool read; // a plain decimal follows that ':' and is in value
    };

    template <typename KeyAt> Answer walk(size_t keys, KeyAt keyAt, double& out) const;
    void collectMarks(size_t from, size_t to);
    bool overBudget() const;
    size_t budgetBytes() const;
    static size_t colonBytes(size_t colons);
    static size_t keyedBytes(size_t pairs);
    void makeRoom(size_t marks);
    void listPlainPairs();
    void noteKeys();
    void noteValue(uint32_t pair);
    void startEpoch();
    void sortRepeats();
    uint32_t firstPairFrom(uint32_t key, const Occurrence& o, uint32_t cursor, uint32_t from) const;
    uint32_t colonAfter(uint32_t close) const;
    bool readNumberAt(uint32_t pos, double& out) const;

    const std::string* text_ = nullptr;
    size_t length_ = 0;
    const JsonKeySet* keys_ = nullptr;
    uint64_t keySerial_ = 0;
    uint32_t knownKeys_ = 0; // the set's size at reset(): later keys were not looked for
    bool usable_ = false;
    bool pointIsDot_ = true; // the C library reads '.' as the decimal point

    // The mark tables grow until trim(); the first ...Count_ entries belong
    // to this payload. colons_ ends with a kNone that no position reaches.
    std::vector<uint32_t> quotes_; // position of every '"' of the window (and the one before), ascending
    std::vector<uint32_t> colons_; // position of every ':' of the payload, ascending
    uint32_t quoteCount_ = 0;
    uint32_t colonCount_ = 0;
    uint32_t carriedQuote_ = 0; // the last quote of the window before, or kNone
    uint32_t pairColon_ = 0; // the first colon not behind the window's pairs
    std::vector<PlainPair> plainPairs_; // the window's pairs without a ':' between their quotes
    uint32_t plainCount_ = 0;
    std::vector<PlainPair> keyedPairs_; // the plain pairs that are keys of the set, ascending
    std::vector<uint32_t> plainKeys_; // per keyed pair: its key in the set
    std::vector<PlainValue> plainValues_; // per keyed pair
    uint32_t keyedCount_ = 0;
    bool overflow_ = false; // the occurrences outgrew the budget

    // Per key of the set. Most keys occur once; a key seen again gets a
    // group listing all of its pairs, ascending.
    std::vector<Occurrence> occurrences_;
    uint32_t epoch_ = 0; // this payload's mark in occurrences_
    std::vector<uint32_t> groupFirst_; // per group: the key's first plain pair
    std::vector<uint32_t> groupStart_; // per group: where it begins in groupPairs_
    std::vector<uint32_t> groupPairs_; // the plain pairs of each group, ascending
    std::vector<uint32_t> groupOpens_; // and their opening quotes
    std::vector<uint32_t> groupFill_; // scratch while grouping
    std::vector<Repeat> repeats_; // every later pair of a repeated key, ascending
    uint32_t repeatCount_ = 0; // of which this many belong to this payload
};

// The index this thread reuses from payload to payload.
JsonPayloadIndex& threadJsonIndex();

// The number the path leads to in `payload`, exactly as extractJsonPathValue
// finds it. Uses `index` when it was reset() with this payload and can
// answer; otherwise runs the scan.
bool lookupPath(const JsonPayloadIndex& index, const JsonKeyPath& path, const std::string& payload, double& out);
// The same with the raw path and its splitJsonPath(rawPath) segments.
bool lookupPath(const JsonPayloadIndex& index, const std::string& rawPath, const std::vector<std::string>& segments,
    const std::string& payload, double& out);
