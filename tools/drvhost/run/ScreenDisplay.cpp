/*
 * Formats the ages, quality colours and cells of the table's rows.
 */
#include "ScreenDisplay.h"

#include <cstdio>

namespace drvrun
{

// Whole units are cut, not rounded: 187000 ms is 3 minutes and 187 % 60 = 7 seconds, "3m07s".
std::string friendlyAge(int64_t ms)
{
    char buf[32];
    if (ms < 1000)
        std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
    else if (ms < 60000)
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
    else if (ms < 3600000)
        std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(ms / 60000),
            static_cast<long long>(ms / 1000 % 60));
    else
        std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(ms / 3600000),
            static_cast<long long>(ms / 60000 % 60));
    return buf;
}

const char* qualityColour(uint8_t q)
{
    // Tested first, so this bit gives red whatever other bits are set.
    if (q & TAG_QUALITY_NOT_IN_PAYLOAD)
        return "\x1b[31m";
    if (q != TAG_QUALITY_FRESH)
        return "\x1b[33m";
    return "\x1b[32m";
}

// Cuts a line to `cols` characters, counting UTF-8 sequences as one, so
// that no line wraps and the redraw stays in place.
std::string fitColumns(const std::string& text, int cols)
{
    int seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        // Cuts where the first character too many starts, so no UTF-8 sequence is split: "abcd"
        // with 3 columns returns at i = 3 as "abc".
        if (seen++ == cols)
            return text.substr(0, i);
    }
    return text;
}

std::string padded(const std::string& text, size_t width)
{
    // Both branches give width + 1 bytes.
    return text.size() >= width ? text.substr(0, width) + " " : text + std::string(width + 1 - text.size(), ' ');
}

} // namespace drvrun
