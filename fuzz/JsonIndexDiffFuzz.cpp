// Differential fuzzing: for any payload and any paths, the payload index must
// give exactly what the forward scan gives (found flag and value, bit for
// bit), through every way of asking it. Any difference aborts.
//
// Input layout: a few path recipes, then the payload (the rest). A recipe is
// either raw path text or a choice of quoted texts of the payload itself, so
// that paths hit keys that are really there.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload/JsonIndex.h"
#include "payload/JsonPath.h"

namespace
{

using Answer = JsonPayloadIndex::Answer;

constexpr double kUntouched = -8765.4321;

struct Recipe {
    bool fromPayload = false;
    std::string text; // a raw path
    std::vector<uint16_t> choices; // quoted texts of the payload, by number
    uint8_t shape = 0; // prefix and dot variations
};

Recipe readRecipe(FuzzedDataProvider& in)
{
    Recipe r;
    r.fromPayload = in.ConsumeBool();
    r.shape = in.ConsumeIntegral<uint8_t>();
    if (!r.fromPayload) {
        r.text = in.ConsumeRandomLengthString(96);
        return r;
    }
    for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 4); n > 0; --n)
        r.choices.push_back(in.ConsumeIntegral<uint16_t>());
    return r;
}

std::vector<std::string> quotedTexts(const std::string& payload)
{
    std::vector<std::string> texts;
    size_t open = payload.find('"');
    while (open != std::string::npos) {
        const size_t close = payload.find('"', open + 1);
        if (close == std::string::npos)
            break;
        texts.push_back(payload.substr(open + 1, close - open - 1));
        open = close;
    }
    return texts;
}

std::string makePath(const Recipe& r, const std::vector<std::string>& texts)
{
    if (!r.fromPayload || texts.empty())
        return r.text;
    static const char* const prefixes[] = { "", "$.", "$", "." };
    std::string path = prefixes[r.shape & 3];
    for (size_t i = 0; i < r.choices.size(); ++i) {
        if (i > 0)
            path += (r.shape & 4) ? ".." : ".";
        path += texts[r.choices[i] % texts.size()];
    }
    if (r.shape & 8)
        path += '.';
    return path;
}

bool sameDouble(double a, double b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

[[noreturn]] void mismatch(const char* what, const std::string& payload, const std::string& path, bool expectFound,
    double expected, bool found, double value)
{
    std::fprintf(stderr, "MISMATCH (%s): path of %zu bytes, payload of %zu bytes: scan %d %.17g, index %d %.17g\n",
        what, path.size(), payload.size(), expectFound, expected, found, value);
    std::abort();
}

void checkAnswer(const char* what, Answer answer, double value, bool expectFound, double expected,
    const std::string& payload, const std::string& path)
{
    if (answer == Answer::Unanswerable)
        return;
    const bool found = answer == Answer::Found;
    if (found != expectFound || !sameDouble(value, expected))
        mismatch(what, payload, path, expectFound, expected, found, value);
}

// The index may decline only keys it was never meant to answer.
bool mayDecline(const std::vector<std::string>& segments)
{
    for (const std::string& s : segments)
        if (s.find_first_of("\":") != std::string::npos)
            return true;
    return false;
}

void compare(const JsonPayloadIndex& index, const std::string& payload, const JsonKeyPath& path, bool inSet)
{
    double expected = kUntouched;
    const bool expectFound = extractJsonPathValue(payload, path.raw(), expected);

    double value = kUntouched;
    const Answer prepared = index.lookup(path, value);
    checkAnswer("lookup of the prepared path", prepared, value, expectFound, expected, payload, path.raw());
    if (inSet && prepared == Answer::Unanswerable && !mayDecline(path.segments()))
        mismatch("declined a plain path", payload, path.raw(), expectFound, expected, false, value);

    value = kUntouched;
    const Answer bySegments = index.lookup(path.segments(), value);
    checkAnswer("lookup of the segments", bySegments, value, expectFound, expected, payload, path.raw());

    value = kUntouched;
    bool found = lookupPath(index, path, payload, value);
    if (found != expectFound || !sameDouble(value, expected))
        mismatch("lookupPath of the prepared path", payload, path.raw(), expectFound, expected, found, value);
    value = kUntouched;
    found = lookupPath(index, path.raw(), path.segments(), payload, value);
    if (found != expectFound || !sameDouble(value, expected))
        mismatch("lookupPath of the segments", payload, path.raw(), expectFound, expected, found, value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One index for all inputs, as on a receiving thread, so that state
    // left from earlier payloads is exercised too.
    static JsonPayloadIndex index;

    FuzzedDataProvider in(data, size);
    std::vector<Recipe> recipes;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 8); n > 0; --n)
        recipes.push_back(readRecipe(in));
    const Recipe outsider = readRecipe(in);
    const std::string payload = in.ConsumeRemainingBytesAsString();
    const std::vector<std::string> texts = quotedTexts(payload);

    JsonKeySet keys;
    std::vector<JsonKeyPath> paths;
    for (const Recipe& r : recipes)
        paths.push_back(keys.add(makePath(r, texts)));
    index.reset(payload, keys);
    for (const JsonKeyPath& path : paths)
        compare(index, payload, path, true);

    // A path whose keys the index was not given must still come out right.
    JsonKeySet otherKeys;
    compare(index, payload, otherKeys.add(makePath(outsider, texts)), false);
    return 0;
}
