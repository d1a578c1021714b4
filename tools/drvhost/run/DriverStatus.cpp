/*
 * Fetches the plug-in's status JSON and turns it into report lines or a file by plain text search.
 * Everything goes through call(), which passes a session index, or -1 for the whole document, and
 * answers an empty string when there is no function or the function returns a negative length.
 * sessionLines() counts the index up until that empty answer, and cuts each entry into pieces
 * before looking up keys because the search knows nothing of nesting.
 */
#include "DriverStatus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "config/CounterValues.h"

namespace drvrun
{

namespace
{

// The position just after `"key":`, or npos.
size_t afterKey(const std::string& json, const std::string& key)
{
    // The first match at any depth wins, and no blank may stand before the colon. The closing
    // quote keeps "broker" from matching "brokerAddress".
    const std::string needle = "\"" + key + "\":";
    const size_t at = json.find(needle);
    return at == std::string::npos ? at : at + needle.size();
}

unsigned hexValue(const std::string& s, size_t at)
{
    return static_cast<unsigned>(std::strtoul(s.substr(at, 4).c_str(), nullptr, 16));
}

char shortEscapeValue(char c)
{
    switch (c) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    default:
        return c; // '"', '\\', '/'
    }
}

} // namespace

std::string jsonTextMember(const std::string& json, const std::string& key)
{
    size_t i = afterKey(json, key);
    if (i == std::string::npos || i >= json.size() || json[i] != '"')
        return std::string();
    std::string out;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i];
            continue;
        }
        const char e = json[++i];
        if (e == 'u' && i + 4 < json.size()) {
            // The driver escapes only control characters this way.
            out += static_cast<char>(hexValue(json, i + 1) & 0x7f);
            // Moves from the 'u' to the last of the four digits; the loop's own ++i then steps
            // past it.
            i += 4;
        } else {
            out += shortEscapeValue(e);
        }
    }
    return out;
}

unsigned long long jsonNumberMember(const std::string& json, const std::string& key)
{
    const size_t i = afterKey(json, key);
    // strtoull stops at the comma or brace after the digits; a value such as null gives 0, the
    // same as a missing key.
    return i == std::string::npos ? 0 : std::strtoull(json.c_str() + i, nullptr, 10);
}

std::string DriverStatus::call(int session) const
{
    if (fn_ == nullptr)
        return std::string();
    std::string text(4096, '\0');
    int n = fn_(session, &text[0], static_cast<int>(text.size()));
    if (n < 0)
        return std::string();
    // n counts as the full length needed, and a length equal to the buffer is already too long:
    // 4095 is accepted at once, 4096 leads to a second call with 8192 bytes.
    if (static_cast<size_t>(n) >= text.size()) {
        // The document grew; ask again with room for it and some more.
        text.assign(static_cast<size_t>(n) + 4096, '\0');
        n = fn_(session, &text[0], static_cast<int>(text.size()));
        // There is one retry only; a document that outgrew this buffer too is given up as empty.
        if (n < 0 || static_cast<size_t>(n) >= text.size())
            return std::string();
    }
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string DriverStatus::document() const { return call(-1); }

std::vector<std::string> DriverStatus::sessionLines(bool changedOnly) const
{
    std::vector<std::string> lines;
    for (int i = 0;; ++i) {
        const std::string entry = call(i);
        if (entry.empty())
            break;
        // Head and counters are searched apart, so a key missing from the head is not picked up
        // from the counters. Without counters the head is the whole entry and each counter reads
        // as 0.
        const size_t countersAt = entry.find("\"counters\":");
        const std::string head = entry.substr(0, countersAt);
        const std::string counters = countersAt == std::string::npos ? std::string() : entry.substr(countersAt);
        std::string line = "session " + jsonTextMember(head, "name") + " " + jsonTextMember(head, "direction");
        line += head.find("\"connected\":true") != std::string::npos ? " connected" : " not-connected";
        line += " broker=" + jsonTextMember(head, "broker");
        const std::string address = jsonTextMember(head, "brokerAddress");
        if (!address.empty())
            line += " (" + address + ")";
        line += " connectedMs=" + std::to_string(jsonNumberMember(head, "connectedMs"));
        for (const CounterField& f : kCounterFields) {
            const unsigned long long v = jsonNumberMember(counters, f.key);
            if (!changedOnly || v != 0)
                line += std::string(" ") + f.key + "=" + std::to_string(v);
        }
        // A buffering session's object has every key; an empty one adds nothing.
        const size_t bufferAt = entry.find("\"storeAndForward\":{\"");
        const std::string buffer = bufferAt == std::string::npos ? std::string() : entry.substr(bufferAt);
        for (const StoreAndForwardField& f : kStoreAndForwardFields) {
            const unsigned long long v = jsonNumberMember(buffer, f.key);
            // Without a buffer object even the full listing leaves these words out instead of
            // showing zeros.
            if (!buffer.empty() && (!changedOnly || v != 0))
                line += std::string(" ") + f.word + "=" + std::to_string(v);
        }
        // The brace demands an object, so a null lastError adds nothing. Cutting here makes "text"
        // the first one after lastError.
        const size_t errorAt = counters.find("\"lastError\":{");
        if (!changedOnly && errorAt != std::string::npos)
            line += " lastError=\"" + jsonTextMember(counters.substr(errorAt), "text") + "\"";
        lines.push_back(line);
    }
    return lines;
}

bool DriverStatus::writeDocument(const std::string& path, std::string& error) const
{
    const std::string doc = document();
    // Tested before a file is opened, so without a document the old file at the path stays
    // untouched.
    if (doc.empty()) {
        error = "the driver has no status function";
        return false;
    }
    const std::string partial = path + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << doc << '\n';
        // Text may still sit in the stream's buffer, so the flush is what shows whether it could
        // be written. The inner block then closes the file before the rename.
        if (!out.flush()) {
            error = "cannot write " + partial;
            return false;
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + partial + " to " + path;
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

} // namespace drvrun
