// The payload index's memory and its stop: over payloads of several of its
// windows it answers exactly as the forward scan, keeps at most a few bytes
// per payload byte, gives large tables back and stops when asked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "payload/JsonIndex.h"
#include "payload/JsonPath.h"

namespace
{

// The payload index keeps only the occurrences of the tags' keys and the
// colons, a window of the payload at a time. Over payloads of several
// windows it answers exactly as the forward scan; a payload with more key
// occurrences than its budget is left to the scan; large tables are given
// back after a message.

// Random JSON-like text of `bytes` bytes from a few keys, numbers and the
// marks that matter to the index, so that pairs and colons cross the seams
// of the 64 KiB windows.
std::string jsonLikeText(size_t bytes, uint32_t seed)
{
    static const char* const pieces[] = { "\"a\"", "\"b\"", ":", "1", "2.5", ",", "{", "}", " ", "\"ab\"", "\"", "-3",
        "\"a\":", "\"b\":{", "xyz", "                                                             ",
        "\"text without keys, some numbers 123456 and more words\"" };
    std::string s;
    s.reserve(bytes + 8);
    while (s.size() < bytes) {
        seed = seed * 1664525u + 1013904223u;
        s += pieces[(seed >> 24) % (sizeof pieces / sizeof pieces[0])];
    }
    return s;
}

TEST(HardeningIndex, AnswersAsTheScanAcrossWindowsInBoundedMemory)
{
    const std::vector<std::string> paths = { "a", "b", "a.b", "b.a", "b.b.a", "ab", "a.ab" };
    JsonKeySet keys;
    std::vector<JsonKeyPath> prepared;
    for (const std::string& p : paths)
        prepared.push_back(keys.add(p));
    JsonPayloadIndex index;
    int answered = 0;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const std::string payload = jsonLikeText(150000 + seed * 7001, seed);
        index.reset(payload, keys);
        for (const JsonKeyPath& path : prepared) {
            double expected = -1;
            double got = -1;
            const bool expectFound = extractJsonPathValue(payload, path.raw(), expected);
            const JsonPayloadIndex::Answer answer = index.lookup(path, got);
            SCOPED_TRACE("seed " + std::to_string(seed) + " path " + path.raw());
            if (answer == JsonPayloadIndex::Answer::Unanswerable)
                continue;
            ++answered;
            ASSERT_EQ(answer == JsonPayloadIndex::Answer::Found, expectFound);
            if (expectFound) {
                EXPECT_EQ(got, expected);
            }
        }
        EXPECT_LE(index.tableBytes(), 10 * payload.size() + (4u << 20));
    }
    EXPECT_GT(answered, 0);

    // Nothing but the key: more occurrences than the budget; the scan answers.
    std::string flood;
    for (int i = 0; i < 200000; ++i)
        flood += "\"a\"";
    flood += ":7";
    index.reset(flood, keys);
    double value = 0;
    EXPECT_EQ(index.lookup(prepared[0], value), JsonPayloadIndex::Answer::Unanswerable);
    EXPECT_TRUE(lookupPath(index, prepared[0], flood, value));
    EXPECT_EQ(value, 7);
    EXPECT_LE(index.tableBytes(), 10 * flood.size() + (4u << 20));

    // Given back after the message.
    index.trim();
    EXPECT_LE(index.tableBytes(), 8u << 20);
    const std::string small = R"({"a":1,"b":{"a":2}})";
    index.reset(small, keys);
    ASSERT_EQ(index.lookup(prepared[3], value), JsonPayloadIndex::Answer::Found);
    EXPECT_EQ(value, 2);
}

TEST(HardeningIndex, IndexingStopsWhenAskedTo)
{
    JsonKeySet keys;
    const JsonKeyPath path = keys.add("a");
    const std::string payload = jsonLikeText(1 << 20, 3);
    std::atomic<bool> stop { true };
    JsonPayloadIndex index;
    index.reset(payload, keys, &stop);
    double value = 0;
    EXPECT_EQ(index.lookup(path, value), JsonPayloadIndex::Answer::Unanswerable);
    stop = false;
    index.reset(payload, keys, &stop);
    EXPECT_NE(index.lookup(path, value), JsonPayloadIndex::Answer::Unanswerable);
}

} // namespace
