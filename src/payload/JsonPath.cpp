/*
 * Finds numbers in payload text by searching forward, without building a tree. splitJsonPath cuts
 * the path into keys; findJsonPathValue looks for them one after another, each search starting
 * behind the previous key's colon, and parseScalarAt converts what follows the last one. Both
 * number forms, quoted and bare, end in convertBytes, which hands parseNumberText a terminated
 * copy.
 */
#include "payload/JsonPath.h"

#include <cstring>

#include "payload/NumberText.h"

namespace
{

// strtod needs a terminated text and would otherwise read past the bytes it
// is given (into the rest of the payload), so it gets a copy of exactly
// them. Short numbers, the usual case, need no heap.
bool convertBytes(const char* begin, size_t length, double& out)
{
    char small[64];
    // Up to 63 bytes fit, as the last place is for the terminator.
    if (length < sizeof small) {
        std::memcpy(small, begin, length);
        small[length] = '\0';
        return parseNumberText(small, out);
    }
    const std::string copy(begin, length);
    return parseNumberText(copy.c_str(), out);
}

bool parseQuoted(const std::string& text, size_t openQuote, double& out)
{
    const size_t closeQuote = text.find('"', openQuote + 1);
    if (closeQuote == std::string::npos)
        return false;
    return convertBytes(text.data() + openQuote + 1, closeQuote - openQuote - 1, out);
}

bool parseRun(const std::string& text, size_t start, double& out)
{
    size_t end = start;
    while (end < text.size() && isNumberChar(text[end]))
        ++end;
    // A value such as true, null or an opening brace yields an empty run.
    if (end == start)
        return false;
    return convertBytes(text.data() + start, end - start, out);
}

size_t pathBodyStart(const std::string& path)
{
    // The longer prefix is tested first; otherwise "$.a" would keep its dot and begin with an
    // empty key.
    if (path.compare(0, 2, "$.") == 0)
        return 2;
    if (path.compare(0, 1, "$") == 0)
        return 1;
    return 0;
}

} // namespace

std::vector<std::string> splitJsonPath(const std::string& path)
{
    std::vector<std::string> segments;
    size_t cut = pathBodyStart(path);
    // "$.a..b" gives "a", "" and "b": an empty key between two dots is kept.
    for (size_t dot = path.find('.', cut); dot != std::string::npos; dot = path.find('.', cut)) {
        segments.emplace_back(path, cut, dot - cut);
        cut = dot + 1;
    }
    if (cut < path.size())
        segments.emplace_back(path, cut, std::string::npos);
    return segments;
}

bool parseScalarAt(const std::string& text, size_t pos, double& out)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    if (pos >= text.size())
        return false;
    if (text[pos] == '"')
        return parseQuoted(text, pos, out);
    return parseRun(text, pos, out);
}

PathMiss findJsonPathValue(const std::string& payload, const std::string& path, double& out)
{
    const std::vector<std::string> segments = splitJsonPath(path);
    if (segments.empty())
        return PathMiss::EmptyPath;
    std::string needle;
    size_t cursor = 0;
    // For path "$.a.b" in {"a":{"b":5}}, "a" is found at 1 and its colon at 4, then "b" at 6 and
    // its colon at 9, so the number is read from 10.
    for (const std::string& segment : segments) {
        // The quotes on both sides keep key "temp" from matching inside "temperature".
        needle.assign(1, '"');
        needle += segment;
        needle += '"';
        const size_t hit = payload.find(needle, cursor);
        if (hit == std::string::npos)
            return PathMiss::KeyNotFound;
        const size_t colon = payload.find(':', hit + needle.size());
        if (colon == std::string::npos)
            return PathMiss::KeyNotFound;
        cursor = colon + 1;
    }
    return parseScalarAt(payload, cursor, out) ? PathMiss::None : PathMiss::NotANumber;
}

bool extractJsonPathValue(const std::string& payload, const std::string& path, double& out)
{
    return findJsonPathValue(payload, path, out) == PathMiss::None;
}
