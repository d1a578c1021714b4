// Splitting program and log output into lines, and counting in it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace testcommon
{

// The lines of `text` without their '\n'; a last line without one counts.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Occurrences of `needle` in `haystack`, not overlapping.
inline size_t countOf(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size()))
        ++n;
    return n;
}

} // namespace testcommon
