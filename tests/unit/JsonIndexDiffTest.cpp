// The payload index must give, for every payload and path, exactly what the
// forward scan gives: the same found flag and the same double, bit for bit.
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "payload/JsonIndex.h"
#include "payload/JsonPath.h"

using namespace std::string_literals;

namespace
{

using Answer = JsonPayloadIndex::Answer;

// A value no lookup produces, so a miss that writes `out` shows up.
constexpr double kUntouched = -8765.4321;

using testsupport::describe;

bool sameDouble(double a, double b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string repeated(const std::string& piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

// Keys with a quote or a ':' are the ones the index leaves to the scan.
bool indexMayDecline(const std::vector<std::string>& segments)
{
    // One such key is enough, as a path can only be answered when its keys can be looked up.
    for (const std::string& s : segments)
        if (s.find_first_of("\":") != std::string::npos)
            return true;
    return false;
}

// Tallies of a run of comparisons, with the first few disagreements spelled out.
struct Comparison {
    // One case is one path checked against one payload.
    long cases = 0;
    // Counts disagreements, not cases: several of the comparisons made for one path can each add
    // one.
    long mismatches = 0;
    long foundByIndex = 0;
    // Counts the prepared lookups that came back Unanswerable.
    long leftToScan = 0;
    std::string firstFaults;

    void fault(const std::string& payload, const std::string& path, const std::string& what)
    {
        // Counting goes on after the fifth fault; only the text is capped, so a broken run of many
        // thousand cases stays readable.
        if (++mismatches <= 5)
            firstFaults += what + ": payload '" + describe(payload) + "' path '" + describe(path) + "'\n";
    }

    // Indexes `payload` for the keys of `paths` and compares each of them.
    void checkAll(JsonPayloadIndex& index, const std::string& payload, const std::vector<std::string>& paths)
    {
        // The keys of all paths have to be in the set before reset(), because the index looks only
        // for the keys known at that moment. A path added later would come back Unanswerable.
        JsonKeySet keys;
        std::vector<JsonKeyPath> prepared;
        for (const std::string& path : paths)
            prepared.push_back(keys.add(path));
        index.reset(payload, keys);
        for (const JsonKeyPath& path : prepared)
            check(index, payload, path);
    }

    // Compares the index (reset over `payload`) with the scan for `path`:
    // lookup() and lookupPath(), each with the prepared path and with the
    // bare segments.
    void check(const JsonPayloadIndex& index, const std::string& payload, const JsonKeyPath& prepared)
    {
        ++cases;
        const std::string& path = prepared.raw();
        const std::vector<std::string> segments = splitJsonPath(path);
        // Each result starts out as kUntouched. On a miss both sides must still hold it, so the
        // comparison of values also catches a lookup that writes to its output without finding
        // anything.
        double expected = kUntouched;
        // The scan is the reference; all four index results below are measured against this one.
        const bool expectFound = extractJsonPathValue(payload, path, expected);

        double viaPrepared = kUntouched;
        const Answer answer = index.lookup(prepared, viaPrepared);
        checkAnswer(answer, viaPrepared, expectFound, expected, payload, path, "lookup of the prepared path");
        double viaSegments = kUntouched;
        const Answer segmentAnswer = index.lookup(segments, viaSegments);
        checkAnswer(segmentAnswer, viaSegments, expectFound, expected, payload, path, "lookup of the segments");
        // Needed besides the two checks above, since each of them accepts Unanswerable for a key
        // with a quote or colon and would not notice if only one form declined.
        if (segmentAnswer != answer)
            fault(payload, path, "the two lookups answer differently");
        leftToScan += answer == Answer::Unanswerable;
        foundByIndex += answer == Answer::Found;

        double viaHelper = kUntouched;
        // There is no allowance for Unanswerable here: lookupPath has to give the result of the
        // scan even when the index leaves the path to it.
        if (lookupPath(index, prepared, payload, viaHelper) != expectFound || !sameDouble(viaHelper, expected))
            fault(payload, path, "lookupPath of the prepared path differs from scan");
        viaHelper = kUntouched;
        if (lookupPath(index, path, segments, payload, viaHelper) != expectFound || !sameDouble(viaHelper, expected))
            fault(payload, path, "lookupPath of the segments differs from scan");
    }

    void checkAnswer(Answer answer, double value, bool expectFound, double expected, const std::string& payload,
        const std::string& path, const std::string& what)
    {
        if (answer == Answer::Unanswerable) {
            // Declining is a fault unless a key of the path holds a quote or a colon. When it is
            // allowed, there is no value to compare.
            if (!indexMayDecline(splitJsonPath(path)))
                fault(payload, path, what + ": declined a path without quotes or colons");
            return;
        }
        // The value is compared on a miss as well, where it must still be kUntouched.
        if ((answer == Answer::Found) != expectFound || !sameDouble(value, expected))
            fault(payload, path, what + " differs from scan");
    }
};

struct Row {
    std::string payload;
    std::string path;
};

TEST(JsonIndexDiff, AgreesWithTheScanOnTheDocumentedLookups)
{
    // The rows state no expected values; they only demand that index and scan agree, on malformed
    // text too. The long rows set a path of 95 dots against 95 and then 94 empty keys. The s
    // suffix keeps NUL bytes in a literal, and the split literals keep the NUL apart from the
    // digit 4, because "\04" would be read as one octal escape.
    const std::vector<Row> rows = {
        { R"({"a":{"b":5}})", "a.b" },
        { R"({"a":{"b":5}})", "$.a.b" },
        { R"({"t":21.5,"h":40})", "$.h" },
        { R"({"t":21.5,"h":40})", "t" },
        { R"({"a" : 5})", "a" },
        { R"({"a":"5"})", "a" },
        { R"({"ab":1,"a":2})", "a" },
        { R"({"A":1})", "a" },
        { R"({"v":1,"v":2})", "v" },
        { R"({"a":{"b":{"c":3}}})", "a.c" },
        { R"({"data":{"id":9},"id":7})", "id" },
        { R"({"a":{"x":1},"b":2})", "a.b" },
        { R"({"b":1,"a":{"c":2}})", "a.b" },
        { R"({"k":"v","w":1,"v":2})", "v" },
        { R"({"a":[{"b":4}]})", "a.b" },
        { R"({"a":[1,2]})", "a" },
        { R"({"a":{"b":1}})", "a" },
        { R"({"a":true})", "a" },
        { R"({"a":null})", "a" },
        { "{\"a\":\n5}", "a" },
        { R"({"":1,"$":2,".":3})", "" },
        { R"({"":1,"$":2,".":3})", "$" },
        { R"({"":1,"$":2,".":3})", "$." },
        { R"({"":1,"$":2,".":3})", "$.." },
        { R"({"a")", "a" },
        { R"({"a" 5,"b":6})", "a" },
        { R"({"a.b":1,"a":{"b":2}})", "a.b" },
        { R"({"a[0]":3})", "$.a[0]" },
        { R"({"a":-})", "a" },
        { R"({"a":"-"})", "a" },
        { R"({"a":-inf})", "a" },
        { R"({"a":"0x1F"})", "a" },
        { R"({"a":0x1F})", "a" },
        { R"({"a":"nan"})", "a" },
        { R"({"a":" -infinity"})", "a" },
        { R"({"a":1.2.3})", "a" },
        { R"({"a":"12)", "a" },
        { R"({"a":)", "a" },
        { R"("a":5)", "a" },
        { R"(a":5)", "a" },
        { R"({"a":"b":5})", "b" },
        { R"({"x":"a","a":1})", "a" },
        { R"({"a":1,"b":{"a":2}})", "b.a" },
        { "{\"x\":1,\0\"a\":5}"s, "a" },
        { "\0\0{\"a\":7}"s, "a" },
        { "{\"a\0b\":4,\"a\":1}"s, "a\0b"s },
        { "{\"a\":\"3\0"
          "4\"}"s,
            "a" },
        { "{\"a\":\0"
          "4}"s,
            "a" },
        { "{\"a\":" + repeated("0", 70) + "5}", "a" },
        { repeated("\"\":", 95) + "7", repeated(".", 95) },
        { repeated("\"\":", 94) + "7", repeated(".", 95) },
        { repeated("\"\"", 50) + ":7", repeated(".", 40) },
        { repeated("\"a\"", 5) + ":1", "a.a" },
        { "\"", "a" },
        { "", "a" },
    };
    // One index serves all rows, so each reset must also clear what the row before left behind.
    JsonPayloadIndex index;
    Comparison cmp;
    for (const Row& row : rows)
        cmp.checkAll(index, row.payload, { row.path });
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    // No path here has a quote or a colon in a key, so the index must answer each of them itself.
    EXPECT_EQ(cmp.leftToScan, 0);
}

// A key's ':' need not follow it closely, nor its next key the ':'; the
// index must then still find the same ':' and the same next key.
TEST(JsonIndexDiff, AgreesWithTheScanWhenKeysAndColonsLieFarApart)
{
    const std::string pad(30, ' ');
    // Twenty short strings, 80 bytes with 40 quotes, which push the ':' or the next key far away
    // both in bytes and in quotes.
    const std::string strays = repeated(" \"x\"", 20);
    const std::vector<Row> rows = {
        { "{\"a\"" + pad + ":5}", "a" },
        { "{\"a\"" + pad + "}", "a" },
        { "{\"a\"" + pad + ",\"b\":1}", "a" },
        { "{\"a\"" + pad + ":" + pad + "6}", "a" },
        // the next key opens right at the cursor, far behind the key before it
        { "{\"b\":0,\"a\"" + strays + ":\"b\":7}", "a.b" },
        { "{\"b\":0,\"a\"" + strays + ":" + strays + ",\"b\":8}", "a.b" },
        { "{\"b\":0,\"a\"" + strays + ":" + strays + "}", "a.b" },
        { "{\"b\":0,\"a\":{" + strays + ",\"b\":9}}", "a.b" },
    };
    JsonPayloadIndex index;
    Comparison cmp;
    for (const Row& row : rows)
        cmp.checkAll(index, row.payload, { row.path });
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    EXPECT_EQ(cmp.leftToScan, 0);
    // Two of the eight rows cannot lead to a number: the second has no ':' at all and the seventh
    // has no b after a. The other six must be found, among them the third, where the ':' behind b
    // is the first one after a.
    EXPECT_GE(cmp.foundByIndex, 6);
}

TEST(JsonIndexDiff, LeavesKeysWithQuotesOrColonsToTheScan)
{
    // Each path has a quote or a colon in at least one key. The last one splits at its dot into
    // ":21" and "5,", so its first key carries the colon.
    const std::vector<Row> rows = {
        { R"({"a"b":1})", R"(a"b)" },
        { R"({"a\"b":2})", R"(a\"b)" },
        { R"({"x":{"a"b":3}})", R"(x.a"b)" },
        { R"({"q":1})", R"(")" },
        { R"({"":"":4})", R"(":")" },
        { R"({"a:b":5})", "a:b" },
        { R"({"k":"v":6})", ":" },
        { R"({"x":{"a:b":7}})", "x.a:b" },
        { R"({"t":21.5,"h":40})", ":21.5," },
    };
    JsonPayloadIndex index;
    Comparison cmp;
    for (const Row& row : rows)
        cmp.checkAll(index, row.payload, { row.path });
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    // Each row has one path, so each must be declined exactly once.
    EXPECT_EQ(cmp.leftToScan, static_cast<long>(rows.size()));

    // A key that already misses settles the answer before such a key is reached.
    const std::string payload = R"({"a":1})";
    JsonKeySet keys;
    // zz is not in the payload, while the second key is one the index would decline if the lookup
    // got that far.
    const JsonKeyPath path = keys.add(R"(zz.a"b)");
    index.reset(payload, keys);
    double out = kUntouched;
    EXPECT_EQ(index.lookup(path.segments(), out), Answer::Missing);
    EXPECT_EQ(index.lookup(path, out), Answer::Missing);
    EXPECT_EQ(out, kUntouched);
}

TEST(JsonIndexDiff, ForgetsThePreviousPayloadOnReset)
{
    JsonPayloadIndex index;
    // The first payload has 301 keys and the second just one, so after the second reset there
    // would be plenty of stale entries to hit.
    std::string first = "{";
    for (int i = 0; i < 300; ++i)
        first += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    first += "\"shared\":1}";
    const std::string second = R"({"shared":2})";

    JsonKeySet keys;
    const JsonKeyPath k250 = keys.add("k250");
    const JsonKeyPath shared = keys.add("shared");
    Comparison cmp;
    index.reset(first, keys);
    cmp.check(index, first, k250);
    index.reset(second, keys);
    // k250 is only in the first payload; an entry surviving the reset would be reported as found
    // with 250.
    cmp.check(index, second, k250);
    // This key is in both payloads, at another place and with another value, so its entry has to
    // be replaced and not just kept.
    cmp.check(index, second, shared);
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;

    // The helpers must not answer for a payload the index was not built over.
    index.reset(first, keys);
    ASSERT_FALSE(index.covers(second));
    double out = kUntouched;
    // The index still holds the entries of the first payload, where shared is 1. Getting 2 shows
    // that the helper noticed the other payload and scanned it.
    ASSERT_TRUE(lookupPath(index, "shared", splitJsonPath("shared"), second, out));
    EXPECT_EQ(out, 2);
    out = kUntouched;
    ASSERT_TRUE(lookupPath(index, shared, second, out));
    EXPECT_EQ(out, 2);
}

// Only the keys of the set the index was reset with were looked for; any
// other key must be left to the scan, never reported missing.
TEST(JsonIndexDiff, AnswersOnlyForTheKeysItWasGiven)
{
    const std::string payload = R"({"a":1,"b":2,"c":3})";
    JsonPayloadIndex index;
    JsonKeySet keys;
    const JsonKeyPath a = keys.add("a");
    JsonKeySet otherKeys;
    // The same text, and the first key of its set just as a is of its own, so neither the text nor
    // the position may be enough to accept it.
    const JsonKeyPath foreign = otherKeys.add("a");
    index.reset(payload, keys);
    // Added after the reset, so the index has not looked for b although the set now contains it.
    const JsonKeyPath late = keys.add("b");

    double out = kUntouched;
    EXPECT_EQ(index.lookup(a, out), Answer::Found);
    EXPECT_EQ(out, 1);
    out = kUntouched;
    EXPECT_EQ(index.lookup(foreign, out), Answer::Unanswerable);
    // Missing would be a wrong answer here: b is in the payload, it just was not looked for.
    EXPECT_EQ(index.lookup(late, out), Answer::Unanswerable);
    EXPECT_EQ(index.lookup(splitJsonPath("b"), out), Answer::Unanswerable);
    EXPECT_EQ(index.lookup(splitJsonPath("c"), out), Answer::Unanswerable);
    // The first key is known and found, but the second is not in the set, so the whole path has to
    // be declined.
    EXPECT_EQ(index.lookup(splitJsonPath("a.c"), out), Answer::Unanswerable);
    EXPECT_EQ(out, kUntouched);
    // The helper falls back to the scan and finds the value that the index alone would not give.
    ASSERT_TRUE(lookupPath(index, late, payload, out));
    EXPECT_EQ(out, 2);
    ASSERT_TRUE(lookupPath(index, "c", splitJsonPath("c"), payload, out));
    EXPECT_EQ(out, 3);

    // Once reset with the grown set, the late key is looked for too.
    index.reset(payload, keys);
    EXPECT_EQ(index.lookup(late, out), Answer::Found);
    EXPECT_EQ(out, 2);
}

// A larger set used earlier leaves entries behind that a smaller set's later
// keys must not inherit.
TEST(JsonIndexDiff, KeepsSetsApartWhenOneIndexServesSeveral)
{
    const std::string payload = R"({"x":1,"y":2,"z":3})";
    JsonPayloadIndex index;
    JsonKeySet large;
    // Fills four entries, of which the second, for y, holds the value 2.
    for (const char* path : { "x", "y", "z", "w" })
        large.add(path);
    index.reset(payload, large);

    JsonKeySet small;
    const JsonKeyPath w = small.add("w");
    index.reset(payload, small);
    // z becomes the second key of the small set after the reset. If the index went by position
    // alone, it would take the entry left by y and report 2.
    const JsonKeyPath z = small.add("z");
    double out = kUntouched;
    // w was in the set at the reset and is not in the payload, so this one is a real Missing.
    EXPECT_EQ(index.lookup(w, out), Answer::Missing);
    EXPECT_EQ(index.lookup(z, out), Answer::Unanswerable);
    EXPECT_EQ(out, kUntouched);
}

TEST(JsonIndexDiff, FollowsItsKeySetWhenMoved)
{
    const std::string payload = R"({"m":4})";
    JsonPayloadIndex index;
    JsonKeySet original;
    const JsonKeyPath m = original.add("m");
    // The path m was made before the move and must now work with the set that took over its keys.
    JsonKeySet moved(std::move(original));
    double out = kUntouched;
    index.reset(payload, moved);
    EXPECT_EQ(index.lookup(m, out), Answer::Found);
    EXPECT_EQ(out, 4);

    // The emptied set numbers its keys afresh; the old path is not its own.
    const JsonKeyPath other = original.add("other");
    index.reset(payload, original);
    out = kUntouched;
    // Both m and other were the first key added to this set object, so position alone would mix
    // them up. The index has to see that m went away with the moved keys.
    EXPECT_EQ(index.lookup(m, out), Answer::Unanswerable);
    EXPECT_EQ(index.lookup(other, out), Answer::Missing);
    EXPECT_EQ(out, kUntouched);

    JsonKeySet assigned;
    // Move assignment has to carry the keys along just as move construction does; m has now passed
    // through three sets.
    assigned = std::move(moved);
    index.reset(payload, assigned);
    EXPECT_EQ(index.lookup(m, out), Answer::Found);
    EXPECT_EQ(out, 4);
}

TEST(JsonIndexDiff, DeclinesBeforeAnyPayload)
{
    // No reset has been made, so the index has nothing to judge by and must not report a key as
    // missing.
    const JsonPayloadIndex index;
    JsonKeySet keys;
    const JsonKeyPath a = keys.add("a");
    double out = kUntouched;
    EXPECT_EQ(index.lookup(splitJsonPath("a"), out), Answer::Unanswerable);
    EXPECT_EQ(index.lookup(a, out), Answer::Unanswerable);
    const std::string payload = R"({"a":3})";
    // The helper has to work without a reset too, by scanning the payload.
    ASSERT_TRUE(lookupPath(index, "a", splitJsonPath("a"), payload, out));
    EXPECT_EQ(out, 3);
    out = kUntouched;
    ASSERT_TRUE(lookupPath(index, a, payload, out));
    EXPECT_EQ(out, 3);
}

// strtod reads numbers by the calling thread's locale; so must the index.
TEST(JsonIndexDiff, FollowsTheDecimalPointOfTheLocale)
{
    locale_t comma = nullptr;
    // The names are tried in turn until one is installed; newlocale returns null for the others.
    // Only the number category is taken from the locale.
    for (const char* name : { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8" })
        if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr)) != nullptr)
            break;
    if (comma == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    // With a decimal comma, 1.5 ends at the point and gives 1, and a comma after a digit can
    // belong to the number instead of ending the member.
    const std::vector<Row> rows = {
        { R"({"a":1.5})", "a" },
        { R"({"a":1,5})", "a" },
        { R"({"a":-0.25e1})", "a" },
        { R"({"a":"2,5"})", "a" },
        { R"({"a":"2.5"})", "a" },
        { R"({"a":12})", "a" },
        { R"({"a":.5,"b":7})", "a" },
        { R"({"a":{"b":3.25}})", "a.b" },
    };
    JsonPayloadIndex index;
    Comparison cmp;
    // Switches this thread only and returns the locale to go back to.
    const locale_t previous = uselocale(comma);
    double scanned = kUntouched;
    // Done under the comma locale and checked after it is left, as proof that the switch worked.
    const bool scanFound = extractJsonPathValue(R"({"a":1.5})", "a", scanned);
    for (const Row& row : rows)
        cmp.checkAll(index, row.payload, { row.path });
    // The old locale comes back before the other is freed, since a locale in use must not be
    // freed. It also comes back before the first ASSERT, which would return early and leave the
    // thread with the decimal comma.
    uselocale(previous);
    freelocale(comma);
    // The locale did take hold: the scan stops at the point.
    ASSERT_TRUE(scanFound);
    EXPECT_EQ(scanned, 1);
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    EXPECT_EQ(cmp.leftToScan, 0);
}

// Random JSON-like texts: nested objects and arrays, keys repeated and hidden
// in string values, escaped quotes, colons in strings, NUL bytes, numbers of
// every shape, then sometimes cut short or with a few bytes damaged.
class PayloadMaker
{
public:
    // With a fixed seed the generator yields the same numbers in each run, so a failure can be
    // repeated.
    explicit PayloadMaker(uint64_t seed)
        : rng_(seed)
    {
    }

    std::string payload()
    {
        std::string text;
        object(text, 0);
        // One payload in ten is cut at a random length, anywhere from empty to whole.
        if (chance(10))
            text.resize(pick(text.size() + 1));
        // Up to three bytes are damaged. Each round needs another one-in-three chance, so even
        // with n drawn as 3 all three happen only once in 27 times.
        for (int n = static_cast<int>(pick(4)); n > 0 && chance(3); --n)
            damage(text);
        if (chance(20))
            text = junkKey() + text;
        return text;
    }

    // A path of keys taken from the payload's own quoted texts, from the
    // usual keys, or made up, with the prefixes and dots paths may carry.
    std::string path(const std::string& payload)
    {
        // The repeated empty entries are weights: three paths in seven start without a prefix.
        static const std::vector<std::string> prefixes = { "", "", "", "$.", "$", "$$.", "." };
        std::string p = prefixes[pick(prefixes.size())];
        const std::vector<std::string> keys = chance(2) ? keysInOrder(payload) : keysAnywhere(payload);
        for (size_t k = 0; k < keys.size(); ++k) {
            // Two dots in a row put an empty key between the two.
            if (k > 0)
                p += chance(15) ? ".." : ".";
            p += keys[k];
        }
        if (chance(15))
            p += '.';
        return p;
    }

private:
    bool chance(int oneIn) { return pick(static_cast<size_t>(oneIn)) == 0; }
    // Returns 0 for an empty range, which avoids a division by zero; otherwise the result is below
    // n.
    size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
    // The list must not be empty, as index 0 is read in any case.
    template <typename T> const T& oneOf(const std::vector<T>& v) { return v[pick(v.size())]; }

    std::string key()
    {
        // Some keys are there to confuse: one ends in a backslash, so its closing quote looks
        // escaped, and one has a dot, which a path would split. The two sensor names have equal
        // length and differ in a single digit. The s suffix keeps the NUL inside its key.
        static const std::vector<std::string> keys
            = { "a", "b", "ab", "v", "id", "data", "x", "A", "", "a b", "k:", "\\", "a\\", "{", "1", "a.b", "a\0b"s,
                  "t", "h", "temperature", "sensor_0001_temperature", "sensor_0002_temperature" };
        return oneOf(keys);
    }

    std::string junkKey()
    {
        static const std::string alphabet = "ab:\"\\., {}[]01\0\t-e"s;
        std::string k;
        // Gives zero to five characters, so an empty key is possible.
        for (size_t n = pick(6); n > 0; --n)
            k += alphabet[pick(alphabet.size())];
        return k;
    }

    std::string pathKey(const std::string& payload)
    {
        if (chance(2)) {
            const std::string gap = quotedGap(payload);
            // A stretch that is empty or has a ':' is taken only one time in four. Keys with a
            // colon are left to the scan, and too many of them would leave the index little to
            // answer.
            if ((!gap.empty() && gap.find(':') == std::string::npos) || chance(4))
                return gap;
        }
        return chance(6) ? junkKey() : key();
    }

    // One key in half of the draws, otherwise one to four.
    size_t keyCount() { return 1 + (chance(2) ? 0 : pick(4)); }

    std::vector<std::string> keysAnywhere(const std::string& payload)
    {
        std::vector<std::string> keys;
        for (size_t n = keyCount(); n > 0; --n)
            keys.push_back(pathKey(payload));
        return keys;
    }

    // Quoted texts of the payload in the order they appear, so that the
    // path often leads somewhere; now and then one is replaced.
    std::vector<std::string> keysInOrder(const std::string& payload)
    {
        const std::vector<size_t> quotes = quotesOf(payload);
        std::vector<std::string> keys;
        if (quotes.size() < 2)
            return keysAnywhere(payload);
        size_t at = 0;
        for (size_t n = keyCount(); n > 0 && at + 1 < quotes.size(); --n) {
            // Skips at most five quotes. The limit also keeps at + 1 a valid index, because at
            // ends no higher than the last quote but one.
            at += pick(std::min<size_t>(quotes.size() - 1 - at, 6));
            std::string gap = payload.substr(quotes[at] + 1, quotes[at + 1] - quotes[at] - 1);
            // Stretches with a ':' are mostly between a key and its value.
            if (gap.find(':') != std::string::npos && at + 2 < quotes.size() && !chance(5)) {
                // In {"a":5,"b":1} the stretch between the second and the third quote is ":5,";
                // moving on by one quote gives b. The check of at + 2 before it keeps the new end
                // quote inside the list.
                ++at;
                gap = payload.substr(quotes[at] + 1, quotes[at + 1] - quotes[at] - 1);
            }
            keys.push_back(chance(8) ? key() : gap);
            // The next stretch starts at the closing quote of this one, so the keys keep the order
            // of the payload.
            ++at;
        }
        return keys;
    }

    // Quotes are counted plainly, including escaped ones and those inside values, so the stretches
    // need not be real keys.
    static std::vector<size_t> quotesOf(const std::string& payload)
    {
        std::vector<size_t> quotes;
        for (size_t i = 0; i < payload.size(); ++i)
            if (payload[i] == '"')
                quotes.push_back(i);
        return quotes;
    }

    // The bytes between two consecutive quotes of the payload, if it has two.
    std::string quotedGap(const std::string& payload)
    {
        const std::vector<size_t> quotes = quotesOf(payload);
        if (quotes.size() < 2)
            return "";
        // One less than the number of quotes, so that the quote at i + 1 exists.
        const size_t i = pick(quotes.size() - 1);
        return payload.substr(quotes[i] + 1, quotes[i + 1] - quotes[i] - 1);
    }

    std::string number()
    {
        // Besides ordinary numbers these are texts that strtod reads only in part or not at all,
        // values beyond both ends of the double range such as 1e400 and -1e-400, and
        // 9007199254740993, which is 2^53 + 1 and has no exact double.
        static const std::vector<std::string> shapes = { "0", "-0", "42", "-1.5e3", ".5", "+5", "1.2.3", "1-2", "1e",
            "2e+", "1e5x", "0x1F", "-", "e", "+", ".", "-e", "inf", "-inf", "nan", "1e400", "-1e-400", "4.9e-324",
            "2.2250738585072011e-308", "123456789012345678901234567890", "00012", "1E+2", "9007199254740993", "0.1",
            "3.14159265358979323846", "17.25", "-0.0", "1e-5", "5.", "0.30000000000000004", "1.7976931348623157e308",
            "1.8e308" };
        if (chance(4))
            return oneOf(shapes);
        std::string n = chance(3) ? "-" : "";
        // Usually one to eight digits, but in one of eight draws up to 40, far more than a double
        // can hold.
        for (size_t d = 1 + pick(chance(8) ? 40 : 8); d > 0; --d)
            n += static_cast<char>('0' + pick(10));
        if (chance(2)) {
            n += '.';
            // The run may be empty, which leaves a number ending in its point.
            for (size_t d = pick(chance(8) ? 40 : 6); d > 0; --d)
                n += static_cast<char>('0' + pick(10));
        }
        // Exponents go up to 329, past the limit of a double at about 308, so some numbers
        // overflow and some vanish towards zero.
        if (chance(5))
            n += (chance(2) ? "e" : "E") + std::string(chance(2) ? "-" : "") + std::to_string(pick(330));
        return n;
    }

    std::string stringValue()
    {
        // Some texts break the string they are put in: a single backslash at the end escapes the
        // closing quote, and the last one has bare quotes, which end the string early and expose
        // something like a key. The literals are split after \0 so that the digit behind it does
        // not join the escape.
        static const std::vector<std::string> texts = { "12", " 12", "\n12", "12abc", "", "abc", "nan", "0x1F", "1\\",
            "x:y", "say \\\"a\\\":1", "a", "v", "id", "\\\"",
            "3\0"
            "4"s,
            "\0"
            "12"s,
            "\"a\":9" };
        if (chance(3))
            return "\"" + number() + "\"";
        return "\"" + oneOf(texts) + "\"";
    }

    std::string space()
    {
        static const std::vector<std::string> spaces = { "", "", "", " ", "\t", "  ", "\n", "\r", " \t" };
        return oneOf(spaces);
    }

    void value(std::string& text, int depth)
    {
        // At depth 3 only the kinds 0 to 6 can be drawn, none of which nests, and this ends the
        // recursion.
        const size_t kind = pick(depth < 3 ? 10 : 7);
        if (kind < 3)
            text += number();
        else if (kind < 5)
            text += stringValue();
        else if (kind == 5)
            text += oneOf(std::vector<std::string> { "true", "false", "null" });
        else if (kind == 6)
            text += space() + number();
        else if (kind < 9)
            object(text, depth + 1);
        else
            array(text, depth + 1);
    }

    void object(std::string& text, int depth)
    {
        text += '{';
        // The outermost object has up to seven members and inner ones up to three; both can be
        // empty.
        for (size_t n = pick(depth == 0 ? 8 : 4); n > 0; --n) {
            // One key in ten is junk and may hold bare quotes, and one member in fifteen has no
            // ':' behind its key.
            text += "\"" + (chance(10) ? junkKey() : key()) + "\"" + space() + (chance(15) ? "" : ":") + space();
            value(text, depth);
            if (n > 1)
                text += ',';
        }
        text += '}';
    }

    void array(std::string& text, int depth)
    {
        text += '[';
        for (size_t n = pick(4); n > 0; --n) {
            value(text, depth);
            if (n > 1)
                text += ',';
        }
        text += ']';
    }

    void damage(std::string& text)
    {
        static const std::string bytes = "\":\0,{} \\5a"s;
        // The position may be the end of the text. Inserting there appends a byte, while deleting
        // and overwriting have nothing to act on and are skipped, as they also are for an empty
        // text.
        const size_t at = pick(text.size() + 1);
        // Mostly a byte that matters to the structure, and one time in four any of the 256 values.
        const char b = chance(4) ? static_cast<char>(pick(256)) : bytes[pick(bytes.size())];
        switch (pick(3)) {
        case 0:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b);
            break;
        case 1:
            if (at < text.size())
                text.erase(at, 1);
            break;
        default:
            if (at < text.size())
                text[at] = b;
            break;
        }
    }

    // All draws come from this one generator, so one more or one less draw changes each payload
    // and path after it.
    std::mt19937_64 rng_;
};

TEST(JsonIndexDiff, AgreesWithTheScanOnGeneratedPayloads)
{
    PayloadMaker maker(0x5eed0f1d3c0ffeeULL);
    JsonPayloadIndex index;
    Comparison cmp;
    constexpr int kPayloads = 40000;
    constexpr int kPathsPerPayload = 5;
    for (int i = 0; i < kPayloads; ++i) {
        const std::string payload = maker.payload();
        std::vector<std::string> paths;
        // The paths depend on the payload, as they borrow its quoted texts. All five are then
        // answered from one reset.
        for (int p = 0; p < kPathsPerPayload; ++p)
            paths.push_back(maker.path(payload));
        cmp.checkAll(index, payload, paths);
    }
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    // The run only proves something if many paths lead to numbers and most
    // are answered by the index itself.
    EXPECT_GT(cmp.foundByIndex, cmp.cases / 20);
    // Here that means fewer than 40000 cases may be left to the scan.
    EXPECT_LT(cmp.leftToScan, cmp.cases / 5);
}

// Number texts of every shape after a key: signs, leading zeros, long and
// empty digit runs on both sides of the point, exponents of every size,
// spaces and tabs before and all sorts of bytes after the number.
std::string numberText(std::mt19937_64& rng)
{
    // Values where rounding is delicate: the neighbours of 2^53, up to which a double holds each
    // integer exactly; 1e22, the largest power of ten with an exact double, next to 1e23; the
    // edges of the range; and 1 + 2^-53 written out, which lies midway between two doubles.
    static const std::vector<std::string> edges = { "9007199254740992", "9007199254740993", "9007199254740991",
        "18014398509481984", "1e22", "1e23", "-1e22", "1e-22", "1e-23", "4503599627370497.5", "123456789012345678",
        "1234567890123456789", "12345678901234567890", "0.0000000000000000000001", "8.98846567431158e307",
        "2.2250738585072014e-308", "0e999", "-0e-999", "000000000000000000001",
        "1.00000000000000011102230246251565404236316680908203125", "99999999999999999999e-20" };
    // There is no check for zero here, so the callers must pass at least 1.
    const auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    std::string t = repeated(" ", static_cast<int>(pick(3))) + (pick(4) == 0 ? "\t" : "");
    // An edge value gets no byte after it, so it ends right at the end of the payload.
    if (pick(8) == 0)
        return t + edges[pick(edges.size())];
    if (pick(3) == 0)
        t += pick(5) == 0 ? "+" : "-";
    // The run can be empty, which is how texts such as a lone sign or point come about. In a
    // quarter of the draws the range is 1, which forces a zero and makes leading and trailing
    // zeros common.
    const auto digits = [&](size_t most) {
        std::string run;
        for (size_t n = pick(most + 1); n > 0; --n)
            run += static_cast<char>('0' + pick(pick(4) == 0 ? 1 : 10));
        return run;
    };
    t += digits(pick(4) == 0 ? 25 : 9);
    if (pick(2) == 0)
        t += "." + digits(pick(4) == 0 ? 25 : 8);
    // Mostly up to three exponent digits, at times up to six and far out of range, or none at all
    // after the letter or sign.
    if (pick(4) == 0)
        t += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : pick(2) ? "+" : "") + digits(pick(3) == 0 ? 6 : 3);
    static const std::string after = ",} x\0e.-+\"\n"s;
    // One text in six ends without a byte after it. Otherwise the byte may look like more of the
    // number, such as a second point, an e or, after a single 0, the x of a hex prefix.
    if (pick(6) != 0)
        t += after[pick(after.size())];
    return t;
}

TEST(JsonIndexDiff, AgreesWithTheScanOnEveryNumberShape)
{
    std::mt19937_64 rng(0x2b992ddfa23249d6ULL);
    JsonPayloadIndex index;
    Comparison cmp;
    for (int i = 0; i < 200000; ++i) {
        // The object is left open, so the number can be the very end of the payload, where reading
        // one byte too far would matter.
        const std::string payload = "{\"a\":" + numberText(rng);
        cmp.checkAll(index, payload, { "a" });
    }
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    EXPECT_EQ(cmp.leftToScan, 0);
    // Not all cases can be found, because some texts hold no number; more than half still have to
    // be.
    EXPECT_GT(cmp.foundByIndex, cmp.cases / 2);
}

// Long payloads with many equal keys at many depths, so a key's candidates
// are many and the search for the first one past the cursor matters.
TEST(JsonIndexDiff, AgreesWithTheScanOnPayloadsWithManyRepeatedKeys)
{
    std::mt19937_64 rng(42);
    JsonPayloadIndex index;
    Comparison cmp;
    const std::vector<std::string> names = { "a", "b", "c", "", "d" };
    for (int round = 0; round < 200; ++round) {
        std::string payload = "{";
        // With 400 keys drawn from five names, each name turns up about 80 times.
        for (int i = 0; i < 400; ++i) {
            payload += "\"" + names[rng() % names.size()] + "\":";
            // A quarter of the values open an object that is not closed again, so the nesting only
            // gets deeper along the payload.
            payload += (rng() % 4 == 0) ? "{" : std::to_string(static_cast<int>(rng() % 1000)) + ",";
        }
        std::vector<std::string> paths;
        for (int p = 0; p < 50; ++p) {
            std::string path;
            // k counts down, so each key but the last gets a dot behind it. An empty name can also
            // put dots side by side or at the ends.
            for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k)
                path += names[rng() % names.size()] + (k > 1 ? "." : "");
            paths.push_back(path);
        }
        // Fifty paths of one to six keys share one reset, so lookups must not disturb each other.
        cmp.checkAll(index, payload, paths);
    }
    EXPECT_EQ(cmp.mismatches, 0) << cmp.firstFaults;
    // Of the 10000 cases more than 5000 must be found by the index, so the agreement does not rest
    // on misses.
    EXPECT_GT(cmp.foundByIndex, cmp.cases / 2);
}

} // namespace
