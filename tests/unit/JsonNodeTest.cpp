// Building outbound JSON documents from key paths and numbers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "payload/JsonNode.h"
#include "payload/JsonPath.h"

using namespace std::string_literals;

namespace
{

using Segments = std::vector<std::string>;
using Insert = std::pair<Segments, double>;

// Applies the inserts in list order before serializing, so a test can show that order matters:
// with a path given twice, as in "last number wins", the later number replaces the earlier one. An
// empty list leaves the root untouched, which is written as {}.
std::string build(const std::vector<Insert>& inserts)
{
    JNode root;
    for (const auto& [segments, value] : inserts)
        jnodeInsert(root, segments, value);
    return jnodeSerialize(root);
}

// A strict reader for the JSON the builder may produce (objects, strings,
// numbers, null), so a test can tell valid JSON from text that only looks
// like it, and get the decoded keys back. Leaves map key paths to numbers;
// null becomes NaN.
class StrictJsonReader
{
public:
    // Keeps only a reference to the text, so the string passed in must outlive the reader. A
    // temporary reader over a named string, as used below, meets that.
    explicit StrictJsonReader(const std::string& text)
        : text_(text)
    {
    }

    // Succeeds only if one value uses up the whole text, so trailing characters fail. No
    // whitespace is skipped anywhere, which makes a space between tokens an error too. After a
    // failure, leaves may still hold the entries read before it.
    bool read(std::map<Segments, double>& leaves)
    {
        Segments path;
        if (!readValue(path, leaves))
            return false;
        return pos_ == text_.size();
    }

private:
    // Any value that does not open with a brace has to be a number or null; strings and arrays are
    // rejected as values. A bare number at the top level is stored under the empty path.
    bool readValue(Segments& path, std::map<Segments, double>& leaves)
    {
        if (pos_ < text_.size() && text_[pos_] == '{')
            return readObject(path, leaves);
        double number = 0;
        if (!readNumberOrNull(number))
            return false;
        leaves[path] = number;
        return true;
    }

    // Entered with pos_ on the opening brace. Path grows by one key for each nested value, and an
    // empty object adds no leaf.
    bool readObject(Segments& path, std::map<Segments, double>& leaves)
    {
        ++pos_;
        if (accept('}'))
            return true;
        // A comma leads straight back to readString, so a trailing comma such as {"a":1,} fails
        // because no key follows it.
        do {
            std::string key;
            if (!readString(key) || !accept(':'))
                return false;
            path.push_back(key);
            const bool ok = readValue(path, leaves);
            // Popped before the result is checked, so the caller gets its path back unchanged on
            // failure as well as on success.
            path.pop_back();
            if (!ok)
                return false;
        } while (accept(','));
        return accept('}');
    }

    // Appends the decoded key to out and consumes both quotes. Running out of text before the
    // closing quote is a failure.
    bool readString(std::string& out)
    {
        if (!accept('"'))
            return false;
        while (pos_ < text_.size()) {
            // The unsigned cast matters where char is signed: a byte such as 0xc3 would otherwise
            // be negative and be taken for a control character by the check below.
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (!readEscape(out))
                return false;
        }
        return false;
    }

    // Called with pos_ just past the backslash.
    bool readEscape(std::string& out)
    {
        if (pos_ >= text_.size())
            return false;
        const char c = text_[pos_++];
        // The two strings run in parallel: the letter found at an index in the first stands for
        // the character at that index in the second. For example, n is at index 5, which holds the
        // line feed.
        const std::string simple = "\"\\/bfnrt";
        const std::string meaning = "\"\\/\b\f\n\r\t";
        const size_t at = simple.find(c);
        if (at != std::string::npos) {
            out += meaning[at];
            return true;
        }
        if (c != 'u' || pos_ + 4 > text_.size())
            return false;
        const std::string hex = text_.substr(pos_, 4);
        char* end = nullptr;
        const long code = std::strtol(hex.c_str(), &end, 16);
        // All four characters must be consumed as hex, so 00g1 fails after two digits. Codes above
        // 0x7f are refused because the result is appended as one byte, and the builder is expected
        // to write high bytes raw, not escaped.
        if (end != hex.c_str() + 4 || code > 0x7f)
            return false;
        out += static_cast<char>(code);
        pos_ += 4;
        return true;
    }

    bool readNumberOrNull(double& out)
    {
        // With fewer than four characters left, compare simply reports a difference. It would
        // throw if pos_ were past the end, but pos_ never goes beyond the text size.
        if (text_.compare(pos_, 4, "null") == 0) {
            pos_ += 4;
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        const size_t start = pos_;
        while (pos_ < text_.size() && std::string("0123456789+-.eE").find(text_[pos_]) != std::string::npos)
            ++pos_;
        // The last character must be a digit, which turns away "5." even though strtod would
        // accept it. Testing for an empty run first keeps the index from pointing before the
        // number.
        if (pos_ == start || !(std::isdigit(static_cast<unsigned char>(text_[pos_ - 1]))))
            return false;
        const std::string number = text_.substr(start, pos_ - start);
        char* end = nullptr;
        out = std::strtod(number.c_str(), &end);
        // The run was gathered by character set alone, so strtod has to use all of it: "1.2.3"
        // stops after "1.2" and fails.
        return end == number.c_str() + number.size();
    }

    // Moves forward only on a match, so a caller can try one character and then another at the
    // same position, as readObject does with the comma and the closing brace.
    bool accept(char c)
    {
        if (pos_ >= text_.size() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }

    const std::string& text_;
    size_t pos_ = 0;
};

struct BuildCase {
    const char* what;
    std::vector<Insert> inserts;
    std::string json;
};

TEST(JsonNodeBuild, WritesTheTreeAsCompactJson)
{
    // A node with children is written as an object and its own number is left out, whichever was
    // inserted first. Keys sort by raw unsigned bytes: 0x1f comes before the quote, 0x22, although
    // their escaped forms would sort the other way round. The s suffix on the NUL key keeps the
    // bytes after the NUL, which a plain literal converted to a string would lose.
    const std::vector<BuildCase> cases = {
        { "empty root", {}, "{}" },
        { "siblings under one key", { { { "a", "b" }, 1.5 }, { { "a", "c" }, 2 } }, R"({"a":{"b":1.5,"c":2}})" },
        { "number then child", { { { "a" }, 1 }, { { "a", "b" }, 2 } }, R"({"a":{"b":2}})" },
        { "child then number", { { { "a", "b" }, 2 }, { { "a" }, 1 } }, R"({"a":{"b":2}})" },
        { "last number wins", { { { "a" }, 1 }, { { "a" }, 3 } }, R"({"a":3})" },
        { "empty segment", { { { "a", "", "b" }, 5 } }, R"({"a":{"":{"b":5}}})" },
        { "bare root number", { { {}, 7 } }, "7" },
        { "root number then child", { { {}, 7 }, { { "a" }, 1 } }, R"({"a":1})" },
        { "insertion order ignored", { { { "z" }, 1 }, { { "A" }, 2 }, { { "m" }, 3 } }, R"({"A":2,"m":3,"z":1})" },
        { "byte order, not numeric", { { { "b" }, 1 }, { { "a9" }, 2 }, { { "a10" }, 3 }, { { "B" }, 4 } },
            R"({"B":4,"a10":3,"a9":2,"b":1})" },
        { "prefix and empty key first", { { { "ab" }, 1 }, { { "a" }, 2 }, { { "" }, 3 } }, R"({"":3,"a":2,"ab":1})" },
        { "nested levels ordered", { { { "x", "b" }, 1 }, { { "x", "a" }, 2 }, { { "w" }, 3 } },
            R"({"w":3,"x":{"a":2,"b":1}})" },
        { "bytes above 0x7f sort last, unsigned",
            { { { "\xc3\xa9" }, 1 }, { { "\x80" }, 2 }, { { "\x7f" }, 3 }, { { "z" }, 4 } },
            "{\"z\":4,\"\x7f\":3,\"\x80\":2,\"\xc3\xa9\":1}" },
        { "high byte keys kept byte for byte", { { { "\xe2\x80\x94", "\xff" }, 1 } },
            "{\"\xe2\x80\x94\":{\"\xff\":1}}" },
        { "order by raw key bytes, not escaped text", { { { "\"" }, 1 }, { { "\x1f" }, 2 } },
            R"({"\u001f":2,"\"":1})" },
        { "quote", { { { "a\"b" }, 1 } }, R"({"a\"b":1})" },
        { "backslash", { { { "a\\b" }, 1 } }, R"({"a\\b":1})" },
        { "line feed", { { { "\n" }, 1 } }, R"({"\n":1})" },
        { "short control escapes", { { { "\r\t\b\f" }, 1 } }, R"({"\r\t\b\f":1})" },
        { "unit separator", { { { "x\x1fy" }, 1 } }, R"({"x\u001fy":1})" },
        { "other control bytes, lowercase hex", { { { "\x01\x0b\x1a" }, 1 } }, R"({"\u0001\u000b\u001a":1})" },
        { "NUL in key", { { { "a\0b"s }, 1 } }, R"({"a\u0000b":1})" },
        { "space and DEL unchanged", { { { " \x7f" }, 1 } }, "{\" \x7f\":1}" },
        { "mixed escapes in nested keys", { { { "p\"", "q\\\n" }, 1 } }, R"({"p\"":{"q\\\n":1}})" },
    };
    for (const BuildCase& c : cases)
        EXPECT_EQ(build(c.inserts), c.json) << c.what;
}

TEST(JsonNodeBuild, EveryOutputIsValidJsonWithTheInsertedKeys)
{
    // No path here repeats or is the beginning of another, so every insert must come back as a
    // leaf of its own. That is what lets the test compare the two sizes.
    const std::vector<Insert> inserts = {
        { { "plain", "x" }, 1.5 },
        { { "quo\"te" }, 2 },
        { { "back\\slash", "\\" }, -3 },
        { { "ctl\n\r\t\b\f", "\x01\x1f" }, 4e-7 },
        { { "nul\0"s }, 5 },
        { { "" }, 6 },
        { { "\xc3\xa9t\xc3\xa9" }, 7 },
        { { "nan" }, std::numeric_limits<double>::quiet_NaN() },
        { { "inf", "pos" }, std::numeric_limits<double>::infinity() },
        { { "inf", "neg" }, -std::numeric_limits<double>::infinity() },
        { { "big" }, 1e300 },
    };
    const std::string json = build(inserts);

    std::map<Segments, double> leaves;
    ASSERT_TRUE(StrictJsonReader(json).read(leaves)) << json;
    ASSERT_EQ(leaves.size(), inserts.size()) << json;
    for (const auto& [segments, value] : inserts) {
        ASSERT_EQ(leaves.count(segments), 1u) << json;
        const double read = leaves[segments];
        if (!std::isfinite(value)) {
            EXPECT_TRUE(std::isnan(read)) << "non-finite written as null";
            continue;
        }
        // Six significant figures can be off by at most half a unit in the sixth, a relative error
        // of 5e-6, so a tolerance of 1e-5 relative to the value leaves room for it. A zero value
        // would make the tolerance zero.
        EXPECT_NEAR(read, value, std::fabs(value) * 1e-5);
    }
}

// Each path is inserted in one spelling and looked up in the other, with or without the leading
// "$.", so both must lead to the same node. The numbers fit in six figures and can be compared
// exactly.
TEST(JsonNodeBuild, PlainKeysAreFoundAgainByTheirPath)
{
    JNode root;
    jnodeInsert(root, splitJsonPath("$.plant.line1.temp"), 21.5);
    jnodeInsert(root, splitJsonPath("plant.line1.rpm"), 1500);
    jnodeInsert(root, splitJsonPath("$.plant.ok"), 1);
    const std::string json = jnodeSerialize(root);

    for (const auto& [path, expected] : std::vector<std::pair<std::string, double>> {
             { "plant.line1.temp", 21.5 }, { "$.plant.line1.rpm", 1500 }, { "plant.ok", 1 } }) {
        double out = 0;
        ASSERT_TRUE(extractJsonPathValue(json, path, out)) << path << " in " << json;
        EXPECT_EQ(out, expected) << path;
    }
}

TEST(JsonNodeNumber, WritesSixSignificantFigures)
{
    // Rounding happens before the form is chosen: 999999.7 rounds to 1000000, which needs seven
    // digits and becomes 1e+06, while 999999.4 stays 999999. At the small end 0.0001 is still
    // plain and 0.00001 switches to an exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        { 1.5, "1.5" },
        { 2, "2" },
        { 0, "0" },
        { -0.0, "-0" },
        { -2.25, "-2.25" },
        { 123456, "123456" },
        { 1234567, "1.23457e+06" },
        { 999999.7, "1e+06" },
        { 999999.4, "999999" },
        { 0.0001, "0.0001" },
        { 0.00001, "1e-05" },
        { 0.1 + 0.2, "0.3" },
        { 1.0 / 3.0, "0.333333" },
        { 1e300, "1e+300" },
        { -1e-300, "-1e-300" },
        { DBL_MAX, "1.79769e+308" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { -std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(build({ { { "v" }, value } }), "{\"v\":" + text + "}") << "member " << text;
        EXPECT_EQ(build({ { {}, value } }), text) << "bare " << text;
    }
}

// The writer must produce printf's "%.6g" byte for byte: every exponent
// (subnormals included), every sign, and decimals that sit on the rounding
// edge of the sixth figure or of the switch to exponent form.
TEST(JsonNodeNumber, MatchesPrintfOnEveryShape)
{
    // The fixed seed yields the same sequence on every run, so a mismatch can be reproduced.
    std::mt19937_64 rng(0x6d717474);
    std::vector<double> values;
    for (int i = 0; i < 300000; ++i) {
        const uint64_t bits = rng();
        double v;
        // Copying random bits into the double spreads the values over the whole exponent range,
        // where a uniform real distribution would rarely give tiny ones. Some patterns are NaN or
        // infinity and are skipped later.
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    // Powers below -308 reach the subnormals. At the top, products such as 5.0 times 1e308
    // overflow to infinity and are skipped by the finite check.
    for (int e = -310; e <= 308; ++e)
        for (double m : { 1.0, 9.999995, 9.9999949, 1.000005, 1.234565, 5.0, 9.5, 9.999999 })
            for (double sign : { 1.0, -1.0 })
                values.push_back(sign * m * std::pow(10.0, e));
    for (double edge : { 999999.5, 999999.49999, 99999.95, 0.0001, 0.00009999995, 0.000099999949, 1e6, 1e-5,
             std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(), DBL_MAX })
        for (double v : { edge, std::nextafter(edge, 0.0), std::nextafter(edge, INFINITY) })
            values.push_back(v);
    int mismatches = 0;
    std::string first;
    for (double v : values) {
        // Non-finite values are written as null, which printf would not produce, so they cannot be
        // compared here.
        if (!std::isfinite(v))
            continue;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.6g", v);
        const std::string got = build({ { {}, v } });
        // The counter rises only when the texts differ, and its old value is zero only the first
        // time, so first keeps the earliest mismatch while the count covers all of them.
        if (got != expected && mismatches++ == 0)
            first = std::string(expected) + " written as " + got;
    }
    EXPECT_EQ(mismatches, 0) << "first: " << first;
}

// The number that serialization leaves out for a node with children is still held in the tree: a
// keeps its 4 after b is added beneath it.
TEST(JsonNodeInsert, SteppingThroughKeepsTheNumberOfANode)
{
    JNode root;
    jnodeInsert(root, { "a" }, 4);
    jnodeInsert(root, { "a", "b" }, 9);

    const JNode& a = root.children.at("a");
    EXPECT_TRUE(a.hasValue);
    EXPECT_EQ(a.number, 4);
    EXPECT_FALSE(root.hasValue);
    const JNode& b = a.children.at("b");
    EXPECT_TRUE(b.hasValue);
    EXPECT_EQ(b.number, 9);
    EXPECT_TRUE(b.children.empty());
}

TEST(JsonNodeInsert, NewNodesStartEmpty)
{
    JNode root;
    jnodeInsert(root, { "a", "b", "c" }, 1);

    const JNode& a = root.children.at("a");
    const JNode& b = a.children.at("b");
    // These are the nodes merely passed through on the way to c, the root included. Each must have
    // exactly the one child on the path and no value; c is left out because it holds the number.
    for (const JNode* n : std::vector<const JNode*> { &root, &a, &b }) {
        EXPECT_FALSE(n->hasValue);
        EXPECT_EQ(n->number, 0.0);
        EXPECT_EQ(n->children.size(), 1u);
    }
}

} // namespace
