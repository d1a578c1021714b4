// Hostile and malformed payloads decoded into a subscribing session's tags:
// every tag either takes a value (quality 0, one queued copy) or keeps what it
// had, gains bit 0x80 and is named in one warning. Nothing crashes, however
// deep, long, truncated or binary the payload is.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "payload/InboundDecode.h"
#include "tags/TagQueues.h"

using namespace std::string_literals;

namespace
{

using cfgtest::options;
using testsupport::countOf;

// Must equal the Init="-7.5" text that load() writes. The number is exact in binary, so EXPECT_EQ
// can compare it, and no row expects it as a decoded value, so an untouched tag can't pass for a
// decoded one.
constexpr double kInit = -7.5;
// Must equal the DefaultQuality="64" that load() writes. Bit 0x80 is clear in it, so a miss shows
// as 64 | 0x80 = 192.
constexpr uint8_t kDefaultQuality = 64;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kMiB = 1024 * 1024;

// The value counts only when found is true; a miss is checked against kInit instead.
struct Outcome {
    bool found;
    double value;
};
constexpr Outcome kMiss { false, 0 };
constexpr Outcome hit(double v) { return { true, v }; }

// One tag of the session: where it looks and what it should end up with.
struct TagCase {
    // JSON rows use this as the locator. BINARY and RAW rows don't find values by it, but the
    // warning for a missed tag still quotes it.
    std::string path;
    Outcome outcome;
    // Byte slice for BINARY rows; JSON and RAW rows leave both at 0, except the shared tag in
    // EmptyPayloads.
    int offset = 0;
    int length = 0;
};

struct Row {
    const char* name;
    // Held with its length, so it may contain NUL bytes. A literal with an embedded NUL needs the
    // s suffix, or it would be cut at the first one.
    std::string payload;
    std::vector<TagCase> tags;
};

std::string repeated(const std::string& piece, size_t times)
{
    std::string s;
    s.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

// Paths go into an XML attribute, so a quote in one would end the attribute early. The path q\"k
// is written as q\&quot;k; the backslash passes through unchanged.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string tagName(size_t k) { return "t" + std::to_string(k); }

// Must match the decoder's warning letter for letter. The closing quote after the tag name keeps a
// search for t1 from also counting t10.
std::string notFound(const std::string& path, const std::string& tag)
{
    return "Locator '" + path + "' not found in payload for tag '" + tag + "'";
}

// NaN matches NaN; a zero must also carry the expected sign.
void expectSameValue(double actual, double expected)
{
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
        return;
    }
    // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign is compared separately. The negative
    // underflow row depends on this.
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << actual;
}

class BadPayload : public cfgtest::ConfigFixture
{
protected:
    void TearDown() override
    {
        // Drops the queues made by load() before the base class clears the tag table they were
        // sized from.
        replaceTagQueues(0);
        ConfigFixture::TearDown();
    }

    // A fresh load of one SUB session "S" with one tag per case, every tag
    // starting at kInit with quality 64, each with an empty queue.
    void load(const std::string& payloadType, const std::vector<TagCase>& tags)
    {
        // SetUp runs once per test, but a test loads many rows, so each load has to wipe the
        // tables itself.
        cfgtest::resetDriverGlobals();
        std::string xml;
        for (size_t k = 0; k < tags.size(); ++k)
            xml += "<Tag Name=\"" + tagName(k) + "\" Session=\"S\" JSONPath=\"" + xmlEscape(tags[k].path)
                + "\" ByteOffset=\"" + std::to_string(tags[k].offset) + "\" Length=\"" + std::to_string(tags[k].length)
                + "\" Init=\"-7.5\"/>";
        loadXml(options("<Drv LogLevel=\"1\" DefaultQuality=\"64\"/><BrokerList/><SessionList>"
                        "<Session Name=\"S\" Direction=\"SUB\" PayloadType=\""
            + payloadType + "\"/></SessionList><Tags>" + xml + "</Tags>"));
        ASSERT_EQ(tagCount(), static_cast<int>(tags.size()));
        // Has to follow loadXml, because the number of queues comes from the tag count just
        // loaded. It also leaves each queue empty, so expectTaken can demand exactly one entry.
        replaceTagQueues(tagCount());
    }

    // Decodes the bytes and checks every tag against its expected outcome.
    void decodeAndCheck(const std::vector<TagCase>& tags, const void* payload, int length)
    {
        // Snapshot from before the decode; expectMissed needs the old timestamp to show that a
        // miss doesn't touch it.
        std::vector<ExternTagData> was;
        for (size_t k = 0; k < tags.size(); ++k)
            was.push_back(loadTagData(g_mqttTagArr[k]));
        // Read before the decode, so the timestamp of a value taken by it can't be earlier.
        const int64_t before = mqttGetTime();
        // Session 0 is the only one load() creates. The log is captured because the warnings are
        // part of the expected outcome.
        const std::string log = testsupport::captureStderr([&] { applyPayloadToSession(0, payload, length); });
        for (size_t k = 0; k < tags.size(); ++k) {
            SCOPED_TRACE("tag " + tagName(k) + " path '" + tags[k].path + "'");
            const std::string warning = notFound(tags[k].path, tagName(k));
            if (tags[k].outcome.found)
                expectTaken(k, tags[k].outcome.value, before, countOf(log, warning));
            else
                expectMissed(k, was[k], countOf(log, warning));
        }
    }

    void run(const std::string& payloadType, const Row& row)
    {
        SCOPED_TRACE(row.name);
        load(payloadType, row.tags);
        // Passes the stored size, not a C string length, so bytes after a NUL reach the decoder
        // too.
        decodeAndCheck(row.tags, row.payload.data(), static_cast<int>(row.payload.size()));
    }

private:
    static void expectTaken(size_t k, double value, int64_t before, size_t warnings)
    {
        const ExternTagData d = loadTagData(g_mqttTagArr[k]);
        expectSameValue(d.value, value);
        EXPECT_EQ(d.quality, 0);
        EXPECT_GE(d.timestamp, before);
        EXPECT_EQ(warnings, 0u);
        // ASSERT rather than EXPECT: front() on an empty queue is undefined, so the checks below
        // must not run without an entry.
        ASSERT_EQ(g_tagBuffers[k].size(), 1u);
        expectSameValue(g_tagBuffers[k].front().value, value);
        EXPECT_EQ(g_tagBuffers[k].front().quality, 0);
        EXPECT_EQ(g_tagBuffers[k].front().timestamp, d.timestamp);
    }

    static void expectMissed(size_t k, const ExternTagData& was, size_t warnings)
    {
        const ExternTagData d = loadTagData(g_mqttTagArr[k]);
        // A miss must leave value, timestamp and last value alone and queue nothing; only the
        // quality changes, from 64 to 192.
        EXPECT_EQ(d.value, kInit);
        EXPECT_EQ(d.quality, kDefaultQuality | 0x80);
        EXPECT_EQ(d.timestamp, was.timestamp);
        EXPECT_EQ(loadLastValue(g_mqttTagArr[k]), kInit);
        EXPECT_EQ(warnings, 1u);
        EXPECT_TRUE(g_tagBuffers[k].empty());
    }
};

TEST_F(BadPayload, MalformedJson)
{
    // Keys are matched as raw text with escapes left in, so the key q\"k needs a locator with the
    // same backslash. A single key matches at any depth, first one wins: in {"x":{"a":1},"a":2}
    // the path a gives 1. Quoted text counts as a key even where it is a value, which is why
    // {"s":"v","x":1,"v":3} gives 1 for v. An unquoted number may be cut off by the end of the
    // payload, but a quoted one needs its closing quote.
    const std::vector<Row> rows = {
        // Truncated documents: the scan reads whatever is there.
        { "truncated after the number", R"({"a":{"b":12)", { { "a.b", hit(12) } } },
        { "truncated after the colon", R"({"a":)", { { "a", kMiss } } },
        { "truncated after the key", R"({"a")", { { "a", kMiss } } },
        { "truncated inside a quoted number", R"({"a":"12)", { { "a", kMiss } } },
        { "truncated after a sign", R"({"a":-)", { { "a", kMiss } } },
        { "truncated inside the exponent", R"({"a":1.5e)", { { "a", hit(1.5) } } },
        { "only an opening brace", "{", { { "a", kMiss } } },
        { "only a quote", "\"", { { "a", kMiss }, { "", kMiss } } },
        // Quotes and escapes inside strings.
        { "escaped quotes around a key in a string", R"({"s":"say \"v\": 9","v":3})", { { "v", hit(3) } } },
        { "key text as a string value", R"({"s":"v","x":1,"v":3})", { { "v", hit(1) } } },
        { "escaped quote inside a key", R"({"q\"k":4})", { { "q\\\"k", hit(4) }, { "q", kMiss } } },
        { "escaped backslash ending a key", R"({"a\\":5,"a":6})", { { "a", hit(6) }, { "a\\\\", hit(5) } } },
        { "escaped quote inside a quoted number", R"({"a":"1\"2"})", { { "a", hit(1) } } },
        { "quoted value that is only escapes", R"({"a":"\"7\""})", { { "a", kMiss } } },
        // Keys that are prefixes of one another.
        { "prefix keys", R"({"temp_max":30,"temp":20,"te":10})",
            { { "temp", hit(20) }, { "temp_max", hit(30) }, { "te", hit(10) }, { "tem", kMiss } } },
        { "prefix keys one level down", R"({"a":{"bc":1,"b":2}})",
            { { "a.b", hit(2) }, { "a.bc", hit(1) }, { "a.bcd", kMiss } } },
        { "nested key before the top-level one", R"({"x":{"a":1},"a":2})", { { "a", hit(1) }, { "x.a", hit(1) } } },
    };
    for (const Row& row : rows)
        run("JSON", row);
}

TEST_F(BadPayload, DeepNesting)
{
    // Deep enough that a decoder recursing once per level could run out of stack.
    constexpr size_t kDeep = 100000;
    // 47 times "a." plus a last "a" makes 47 * 2 + 1 = 95 characters.
    const std::string longestPath = repeated("a.", 47) + "a"; // 95 characters, 48 keys
    ASSERT_EQ(longestPath.size(), 95u);
    // A key whose value is an object is a miss, so a and a.a.a find nothing although a 5 sits at
    // the bottom. The last key may lie deeper than the path says: k.k.v matches two levels of k
    // and then finds v far below them.
    const std::vector<Row> rows = {
        { "value inside 100000 arrays", repeated("[", kDeep) + R"({"v":4})" + repeated("]", kDeep),
            { { "v", hit(4) } } },
        { "100000 open braces after the key", R"({"a":)" + repeated("{", kDeep), { { "a", kMiss } } },
        { "100000 open brackets, never closed", repeated("[", kDeep), { { "a", kMiss } } },
        { "100000 levels of the same key", repeated(R"({"a":)", kDeep) + "5" + repeated("}", kDeep),
            { { "a", kMiss }, { "a.a.a", kMiss } } },
        { "value under 100000 levels", repeated(R"({"k":)", kDeep) + R"({"v":8})" + repeated("}", kDeep),
            { { "v", hit(8) }, { "k.k.v", hit(8) } } },
        { "longest path, 48 levels", repeated(R"({"a":)", 48) + "9" + repeated("}", 48),
            { { longestPath, hit(9) }, { "a", kMiss } } },
    };
    for (const Row& row : rows)
        run("JSON", row);
}

TEST_F(BadPayload, NumbersOutOfRangeAndNonFinite)
{
    const double denormMin = std::numeric_limits<double>::denorm_min();
    // The row with nan(0x7) uses the raw string delimiter j because its text contains )", which
    // would end a plain raw string. The sign of -nan is not checked, since expectSameValue accepts
    // any NaN.
    const std::vector<Row> rows = {
        // strtod saturates to infinity and flushes to (signed) zero.
        { "overflow", R"({"a":1e999})", { { "a", hit(kInf) } } },
        { "negative overflow", R"({"a":-1e999})", { { "a", hit(-kInf) } } },
        { "underflow", R"({"a":1e-999})", { { "a", hit(0.0) } } },
        { "negative underflow", R"({"a":-1e-999})", { { "a", hit(-0.0) } } },
        { "denormal", R"({"a":1e-310})", { { "a", hit(1e-310) } } },
        { "smallest denormal", R"({"a":4.9406564584124654e-324})", { { "a", hit(denormMin) } } },
        { "quoted overflow", R"({"a":"1e999"})", { { "a", hit(kInf) } } },
        { "huge exponent", R"({"a":1e99999999999999999999})", { { "a", hit(kInf) } } },
        { "more digits than a double holds", R"({"a":99999999999999999999999})",
            { { "a", hit(99999999999999999999999.0) } } },
        // Quoted texts go to strtod whole: NaN and infinity in any case.
        { "quoted nan", R"j({"a":"nan","b":"NaN","c":"-nan","d":"nan(0x7)"})j",
            { { "a", hit(kNaN) }, { "b", hit(kNaN) }, { "c", hit(kNaN) }, { "d", hit(kNaN) } } },
        { "quoted infinity", R"({"a":"inf","b":"-Infinity","c":" +INF"})",
            { { "a", hit(kInf) }, { "b", hit(-kInf) }, { "c", hit(kInf) } } },
        // Unquoted, letters are no number run, and a lone sign is no number.
        { "bare nan and infinity", R"({"a":nan,"b":NaN,"c":inf,"d":Infinity,"e":-inf,"f":-Infinity})",
            { { "a", kMiss }, { "b", kMiss }, { "c", kMiss }, { "d", kMiss }, { "e", kMiss }, { "f", kMiss } } },
    };
    for (const Row& row : rows)
        run("JSON", row);
}

TEST_F(BadPayload, HugePayloads)
{
    // A million zeros before the 7 still give 7, while a million nines pass the largest double and
    // give infinity. In the overlapping row each quote both ends one candidate key and starts the
    // next, and only the last "v" has a colon. Restarting a full scan at every false key would
    // make the last two rows take quadratic time.
    const std::vector<Row> rows = {
        { "value after 1 MiB of string", R"({"pad":")" + std::string(kMiB, 'x') + R"(","v":42})",
            { { "v", hit(42) }, { "pad", kMiss } } },
        { "1 MiB number run", R"({"v":)" + std::string(kMiB, '0') + "7}", { { "v", hit(7) } } },
        { "1 MiB quoted number", R"({"v":")" + std::string(kMiB, ' ') + R"(6.5"})", { { "v", hit(6.5) } } },
        { "1 MiB of nines", R"({"v":)" + std::string(kMiB, '9') + "}", { { "v", hit(kInf) } } },
        { "1 MiB of keys without a colon", repeated(R"("v")", kMiB / 3), { { "v", kMiss } } },
        { "1 MiB of overlapping keys", repeated(R"("v)", kMiB / 2) + R"("v":3)", { { "v", hit(3) }, { "vv", kMiss } } },
    };
    for (const Row& row : rows)
        run("JSON", row);
}

TEST_F(BadPayload, NulBytes)
{
    // Some literals are split after \0 because a digit right behind it would join the escape:
    // "\05" is one byte, not a NUL and a 5. A NUL doesn't end the JSON scan, so a document behind
    // two of them is still read, but inside a quoted number it ends the text: "3\0 4" gives 3.
    const std::vector<Row> rows = {
        { "NUL after the number", "{\"a\":1\0}"s, { { "a", hit(1) } } },
        { "NUL before the document", "\0\0{\"a\":2}"s, { { "a", hit(2) } } },
        { "NUL inside a quoted number", "{\"a\":\"3\0 4\"}"s, { { "a", hit(3) } } },
        { "NUL instead of the number",
            "{\"a\":\0"
            "5}"s,
            { { "a", kMiss } } },
        { "NUL inside a key", "{\"a\0\":6,\"a\":7}"s, { { "a", hit(7) } } },
        { "only NUL bytes", std::string(1000, '\0'), { { "a", kMiss } } },
    };
    for (const Row& row : rows)
        run("JSON", row);
}

// A slice is a value only when it lies wholly inside the payload; beyond the
// eighth byte a slice adds nothing.
TEST_F(BadPayload, BinarySlicesAtTheLimits)
{
    const std::string ff8(8, '\xFF');
    // The ninth byte is 0xFF, so the result is 1 only if that byte is ignored.
    const std::string nine = "\x01"s + std::string(7, '\0') + "\xFF";
    std::string sixtyFour(64, '\xEE');
    // Bytes are read lowest first, so this 0x02 becomes the low end of 0xEEEEEEEEEEEEEE02.
    sixtyFour[0] = '\x02';
    std::string big(kMiB, '\0');
    big[kMiB - 2] = '\x34';
    big[kMiB - 1] = '\x12';
    const double sixtyFourValue = static_cast<double>(0xEEEEEEEEEEEEEE02ULL);
    // Offset INT_MAX plus length 1 doesn't fit in an int, so a plain int sum can't serve as the
    // range check. With eight bytes, offset 7 length 1 is the last valid slice and offset 8 length
    // 1 is already outside. Eight 0xFF bytes make 2^64 - 1, which rounds to 2^64 as a double, as
    // does the expected literal.
    const std::vector<Row> rows = {
        { "offset INT_MAX", ff8, { { "", kMiss, INT_MAX, 1 } } },
        { "length INT_MAX", ff8, { { "", kMiss, 0, INT_MAX } } },
        { "offset and length near INT_MAX", ff8, { { "", kMiss, INT_MAX - 1, INT_MAX - 1 } } },
        { "offset 1, length INT_MAX", ff8, { { "", kMiss, 1, INT_MAX } } },
        { "offset INT_MIN", ff8, { { "", kMiss, INT_MIN, 2 } } },
        { "length INT_MIN", ff8, { { "", kMiss, 0, INT_MIN } } },
        { "length 0", ff8, { { "", kMiss, 0, 0 } } },
        { "one past the end", ff8, { { "", kMiss, 0, 9 }, { "", kMiss, 8, 1 }, { "", hit(255), 7, 1 } } },
        { "all eight bytes", ff8, { { "", hit(18446744073709551615.0), 0, 8 } } },
        { "nine bytes count as eight", nine, { { "", hit(1), 0, 9 } } },
        { "sixty-four bytes count as eight", sixtyFour, { { "", hit(sixtyFourValue), 0, 64 } } },
        { "last bytes of 1 MiB", big, { { "", hit(0x1234), static_cast<int>(kMiB) - 2, 2 } } },
        { "empty payload", "", { { "", kMiss, 0, 1 }, { "", kMiss, 0, 0 } } },
    };
    for (const Row& row : rows)
        run("BINARY", row);
}

// Any other payload type reads the whole payload with strtod, which takes
// bare nan and infinity; the text ends at the first NUL.
TEST_F(BadPayload, WholePayloadNumbers)
{
    // Tags a and b both get the same number, since the path plays no part in finding it. Leading
    // blanks and trailing text are accepted, and 0x1p3 is 1 * 2^3 = 8.
    const std::vector<Row> rows = {
        { "bare nan", "nan", { { "a", hit(kNaN) }, { "b", hit(kNaN) } } },
        { "infinity with trailing text", "  -Infinity and more", { { "a", hit(-kInf) } } },
        { "overflow", "1e999", { { "a", hit(kInf) } } },
        { "hexadecimal float", "0x1p3", { { "a", hit(8) } } },
        { "NUL first",
            "\0"
            "5"s,
            { { "a", kMiss }, { "b", kMiss } } },
        { "NUL after the number",
            "5\0"
            "6"s,
            { { "a", hit(5) } } },
        { "number after 1 MiB of blanks", std::string(kMiB, ' ') + "3", { { "a", hit(3) } } },
        { "letters", "abc", { { "a", kMiss } } },
    };
    for (const Row& row : rows)
        run("RAW", row);
}

// Empty, absent and negative-length payloads carry no value for any tag.
TEST_F(BadPayload, EmptyPayloads)
{
    // Holds a value for path a, so under JSON the negative lengths are the only reason for a miss.
    const std::string text = R"({"a":1})";
    // Row can't express a null buffer or a negative length, so this test calls load and
    // decodeAndCheck itself.
    struct Bytes {
        const char* name;
        const void* data;
        int length;
    };
    const std::vector<Bytes> payloads = {
        { "empty", "", 0 },
        { "no buffer", nullptr, 0 },
        { "negative length", text.data(), -1 },
        { "INT_MIN length", text.data(), INT_MIN },
    };
    // The same tag under each payload type: JSON path, a slice, the whole text.
    const std::vector<TagCase> tags = { { "a", kMiss, 0, 1 } };
    for (const char* type : { "JSON", "BINARY", "RAW" }) {
        for (const Bytes& p : payloads) {
            SCOPED_TRACE(std::string(type) + ", " + p.name);
            // Reloaded for each payload: bit 0x80 left by one miss would hide a later miss that
            // failed to set it.
            load(type, tags);
            decodeAndCheck(tags, p.data, p.length);
        }
    }
}

} // namespace
