/*
 * Reads XML attributes as integers or text, with a default where the attribute is missing; attrInt
 * hands non-empty text to parseClampedInt.
 */
#include "XmlAttributes.h"

#include <tinyxml2.h>

#include <climits>
#include <cstdint>

static bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int parseClampedInt(const char* text)
{
    const char* p = text;
    while (isCSpace(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    // Accumulate the magnitude with saturation just past the int range.
    const int64_t limit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Below the limit, ten times the magnitude plus a digit is at most 21474836479, which fits
        // 64 bits; later digits are skipped.
        if (magnitude < limit)
            magnitude = magnitude * 10 + (*p - '0');
    }
    if (magnitude > limit)
        magnitude = limit;
    const int64_t value = negative ? -magnitude : magnitude;
    // Only the positive side needs this check: -2147483648 is a valid int, while 2147483648
    // becomes 2147483647.
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value);
}

int attrInt(const tinyxml2::XMLElement* el, const char* name, int def)
{
    const char* v = el->Attribute(name);
    if (v == nullptr || *v == '\0')
        return def;
    return parseClampedInt(v);
}

std::string attrStr(const tinyxml2::XMLElement* el, const char* name, const std::string& def)
{
    const char* v = el->Attribute(name);
    return v != nullptr ? std::string(v) : def;
}
