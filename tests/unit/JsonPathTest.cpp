// Lookup of numbers in inbound payloads by JSON path.
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "payload/JsonPath.h"

using namespace std::string_literals;

namespace
{

// A value no lookup produces, to prove that a miss leaves the out-parameter alone.
constexpr double kUntouched = -8765.4321;
// NaN compares unequal to everything, itself included, so expectResult has to recognise this value
// with std::isnan instead of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testsupport::describe;

// A lookup either misses (out unchanged) or yields exactly `value`; NaN
// matches NaN.
void expectResult(bool found, double out, bool expectFound, double expectValue, const std::string& what)
{
    // The checks below report a line in this shared helper, so the trace is what ties a failure to
    // its table row.
    SCOPED_TRACE(what);
    // A failed ASSERT leaves only this function, so the caller's loop still goes on to its
    // remaining cases.
    ASSERT_EQ(found, expectFound);
    if (!expectFound) {
        // Exact comparison is sound here: the marker is only copied in, not computed, so any
        // difference means that the lookup wrote to `out`.
        EXPECT_EQ(out, kUntouched);
        return;
    }
    if (std::isnan(expectValue)) {
        EXPECT_TRUE(std::isnan(out)) << out;
        return;
    }
    EXPECT_EQ(out, expectValue);
    // -0.0 == 0.0 holds, so the line above can't tell them apart. The case "-0" needs the sign bit
    // compared as well.
    EXPECT_EQ(std::signbit(out), std::signbit(expectValue));
}

// A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

struct SplitCase {
    std::string path;
    std::vector<std::string> segments;
};

TEST(JsonPathSplit, CutsPathsIntoKeys)
{
    // One leading '$' and then one leading '.' are dropped, and the rest is cut at each dot. A
    // final dot ends a key without starting another: "a." gives one key, while ".a" gives an empty
    // key and "a". So "$.." loses "$." and the remaining "." gives one empty key. Brackets,
    // quotes, '*' and backslashes have no special meaning and stay in the key.
    const std::vector<SplitCase> cases = {
        { "", {} },
        { "$", {} },
        { "$.", {} },
        { "a", { "a" } },
        { "a.b", { "a", "b" } },
        { "$.a.b", { "a", "b" } },
        { "$a.b", { "a", "b" } },
        { "a..b", { "a", "", "b" } },
        { ".a", { "", "a" } },
        { "a.", { "a" } },
        { "a.b.", { "a", "b" } },
        { "$..", { "" } },
        { "$$.a", { "$", "a" } },
        { "$.$.a", { "$", "a" } },
        { "$.a[0].b", { "a[0]", "b" } },
        { "a b.c", { "a b", "c" } },
        { "\"a\".'b'.*", { "\"a\"", "'b'", "*" } },
        { "a\\.b", { "a\\", "b" } },
        { "a\0b.c"s, { "a\0b"s, "c" } },
        { repeated(".", 95), std::vector<std::string>(95, "") },
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(splitJsonPath(c.path), c.segments) << "path '" << describe(c.path) << "'";
}

// `value` counts only when `found` is true; for a miss expectResult compares with kUntouched
// instead.
struct ScalarCase {
    std::string text;
    size_t pos;
    bool found;
    double value;
};

TEST(JsonPathScalar, ReadsTheNumberAtAPosition)
{
    // Bare and quoted numbers follow different rules. Bare text may start with spaces or tabs but
    // not a line break, and only a run of number characters is read, so 0x1F stops at the x and
    // gives 0. Quoted text needs its closing quote and is converted up to the first character that
    // doesn't fit: "0x1F" gives 31, "12abc" gives 12, and "inf" and "nan" are accepted. A
    // backslash doesn't escape the closing quote.
    const std::vector<ScalarCase> cases = {
        { "  42,", 0, true, 42 },
        { "-1.5e3}", 0, true, -1500 },
        { ".5", 0, true, 0.5 },
        { "+5", 0, true, 5 },
        { "\t \t7", 0, true, 7 },
        { "\"17.25\"", 0, true, 17.25 },
        { "\" 12\"", 0, true, 12 },
        { "\"12abc\"", 0, true, 12 },
        { "\"\n12\"", 0, true, 12 },
        { "\"0x1F\"", 0, true, 31 },
        { "0x1F", 0, true, 0 },
        { "1.2.3", 0, true, 1.2 },
        { "1-2", 0, true, 1 },
        { "1e", 0, true, 1 },
        { "2e+", 0, true, 2 },
        { "1e5x", 0, true, 100000 },
        { "\"1\\\"", 0, true, 1 },
        { "\"inf\"", 0, true, kInf },
        { "\" -infinity\"", 0, true, -kInf },
        { "\"nan\"", 0, true, kNaN },
        { "-0", 0, true, -0.0 },
        { repeated("0", 70) + "5", 0, true, 5 },
        { "\"" + repeated(" ", 70) + "6.5\"", 0, true, 6.5 },
        { "{\"a\":  9}", 5, true, 9 },
        { "{\"a\":\"8\"}", 5, true, 8 },
        // a run or quoted text that converts to nothing is no number
        { "-", 0, false, 0 },
        { "e", 0, false, 0 },
        { "+", 0, false, 0 },
        { ".", 0, false, 0 },
        { "-e", 0, false, 0 },
        { "-inf", 0, false, 0 },
        { "-nan", 0, false, 0 },
        { "\"abc\"", 0, false, 0 },
        { "\"\"", 0, false, 0 },
        { "\"12", 0, false, 0 },
        { "\"-\"", 0, false, 0 },
        { "true", 0, false, 0 },
        { "false", 0, false, 0 },
        { "null", 0, false, 0 },
        { "inf", 0, false, 0 },
        { "[1]", 0, false, 0 },
        { "{", 0, false, 0 },
        { "\n42", 0, false, 0 },
        { "\r42", 0, false, 0 },
        { "", 0, false, 0 },
        { "   ", 0, false, 0 },
        { "42", 2, false, 0 },
        { "42", 100, false, 0 },
        // the conversion stops at a NUL, the quote search does not
        { "\"1\0"
          "2\""s,
            0, true, 1 },
        { "\"\0"
          "12\""s,
            0, false, 0 },
        { "12\0"
          "3"s,
            0, true, 12 },
        { "\0"
          "12"s,
            0, false, 0 },
    };
    for (const ScalarCase& c : cases) {
        // Set anew for each case; otherwise the value of an earlier hit would make the next miss
        // look like a write.
        double out = kUntouched;
        const bool found = parseScalarAt(c.text, c.pos, out);
        expectResult(found, out, c.found, c.value, "text '" + describe(c.text) + "' at " + std::to_string(c.pos));
    }
}

struct LookupCase {
    // std::string and the s suffix on the literals keep bytes behind a NUL, which a plain C string
    // would lose.
    std::string payload;
    std::string path;
    bool found;
    double value;
};

TEST(JsonPathLookup, FindsTheNumberAPathLeadsTo)
{
    // The lookup scans text and doesn't follow nesting. For each key it finds the next quoted
    // occurrence, then the next ':', and goes on from there. In {"a":{"x":1},"b":2} the path a.b
    // therefore gives 2, although b lies outside a, and with b before a it misses. In
    // {"k":"v","w":1,"v":2} the key v first matches the value "v", and the next colon is the one
    // after "w", so the result is 1. A path without keys finds nothing.
    const std::vector<LookupCase> cases = {
        { R"({"a":{"b":5}})", "a.b", true, 5 },
        { R"({"a":{"b":5}})", "$.a.b", true, 5 },
        { R"({"t":21.5,"h":40})", "$.h", true, 40 },
        { R"({"t":21.5,"h":40})", "t", true, 21.5 },
        { R"({"a" : 5})", "a", true, 5 },
        { R"({"a":"5"})", "a", true, 5 },
        { R"({"ab":1,"a":2})", "a", true, 2 },
        { R"({"A":1})", "a", false, 0 },
        { R"({"v":1,"v":2})", "v", true, 1 },
        { R"({"a":{"b":{"c":3}}})", "a.c", true, 3 },
        { R"({"data":{"id":9},"id":7})", "id", true, 9 },
        { R"({"a":{"x":1},"b":2})", "a.b", true, 2 },
        { R"({"b":1,"a":{"c":2}})", "a.b", false, 0 },
        { R"({"k":"v","w":1,"v":2})", "v", true, 1 },
        { R"({"a":[{"b":4}]})", "a.b", true, 4 },
        { R"({"a":[1,2]})", "a", false, 0 },
        { R"({"a":{"b":1}})", "a", false, 0 },
        { R"({"a":true})", "a", false, 0 },
        { R"({"a":null})", "a", false, 0 },
        { "{\"a\":\n5}", "a", false, 0 },
        { R"({"":1,"$":2,".":3})", "", false, 0 },
        { R"({"":1,"$":2,".":3})", "$", false, 0 },
        { R"({"":1,"$":2,".":3})", "$.", false, 0 },
        { R"({"a")", "a", false, 0 },
        { R"({"a" 5,"b":6})", "a", true, 6 },
        { R"({"a.b":1,"a":{"b":2}})", "a.b", true, 2 },
        { R"({"a[0]":3})", "$.a[0]", true, 3 },
        { R"({"a:b":5})", "a:b", true, 5 },
        { R"({"a":-})", "a", false, 0 },
        { R"({"a":-e})", "a", false, 0 },
        { R"({"a":"-"})", "a", false, 0 },
        { R"({"a":-inf})", "a", false, 0 },
        // NUL bytes: searched through, and they end a number
        { "{\"x\":1,\0\"a\":5}"s, "a", true, 5 },
        { "\0\0{\"a\":7}"s, "a", true, 7 },
        { "{\"a\0b\":4,\"a\":1}"s, "a\0b"s, true, 4 },
        { "{\"a\":\"3\0"
          "4\"}"s,
            "a", true, 3 },
        { "{\"a\":3\0"
          "4}"s,
            "a", true, 3 },
        { "{\"a\":\0"
          "4}"s,
            "a", false, 0 },
        // 95 dots: 95 empty keys, each needing its own "" and ':'
        { repeated("\"\":", 95) + "7", repeated(".", 95), true, 7 },
        { repeated("\"\":", 94) + "7", repeated(".", 95), false, 0 },
    };
    for (const LookupCase& c : cases) {
        // Restored for each case, so that a miss is judged against the marker and not an earlier
        // result.
        double out = kUntouched;
        const bool found = extractJsonPathValue(c.payload, c.path, out);
        expectResult(
            found, out, c.found, c.value, "payload '" + describe(c.payload) + "' path '" + describe(c.path) + "'");
    }
}

} // namespace
