#include "payload/JsonNode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "payload/NumberText.h"

namespace
{

// The short escapes JSON defines; 0 when the byte has none.
char shortEscape(unsigned char c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    default:
        return 0;
    }
}

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void appendEscaped(unsigned char c, std::string& out)
{
    static const char kHex[] = "0123456789abcdef";
    const char shortForm = shortEscape(c);
    out += '\\';
    if (shortForm != 0) {
        out += shortForm;
        return;
    }
    const char unicodeForm[] = { 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f] };
    out.append(unicodeForm, sizeof unicodeForm);
}

// Keys come from configured JSON paths and may hold any byte; escaping keeps
// the payload valid JSON. Runs of plain bytes are appended in one piece.
void appendKey(const std::string& key, std::string& out)
{
    out += '"';
    size_t plainStart = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (!needsEscape(c))
            continue;
        out.append(key, plainStart, i - plainStart);
        appendEscaped(c, out);
        plainStart = i + 1;
    }
    out.append(key, plainStart, std::string::npos);
    out += '"';
}

// JSON has no literal for NaN or infinity; null keeps the document parseable.
void appendNumber(double value, std::string& out, int precision)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    // "%.6g" through printf's machinery would be most of the cost of building
    // a payload. std::to_chars with the general format and the same precision
    // writes the same characters in the "C" locale; printf is the writer under
    // a locale whose decimal point is not '.', so the bytes are the same.
    if (decimalPointIsDot()) {
        const std::to_chars_result r
            = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
        if (r.ec == std::errc())
            out.append(buf, static_cast<size_t>(r.ptr - buf));
        return;
    }
    const int n = std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (n > 0)
        out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The one walk behind both serialising and compiling, so a compiled
// template writes exactly the bytes the tree would.
template <typename OnNumber> void walk(const JNode& node, std::string& out, OnNumber&& onNumber)
{
    if (node.hasValue && node.children.empty()) {
        onNumber(node.number, out);
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, child] : node.children) {
        if (!first)
            out += ',';
        first = false;
        appendKey(key, out);
        out += ':';
        walk(child, out, onNumber);
    }
    out += '}';
}

} // namespace

void appendJsonNumber(double value, std::string& out, int precision) { appendNumber(value, out, precision); }

std::string formatNumber(double value, int precision)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    return buf;
}

void appendJsonKey(const std::string& key, std::string& out) { appendKey(key, out); }

void appendJsonString(const std::string& text, std::string& out) { appendKey(text, out); }

JsonTemplate jnodeCompile(const JNode& shape)
{
    JsonTemplate t;
    std::string text;
    walk(shape, text, [&t](double slot, std::string& out) {
        t.texts.push_back(out);
        t.slots.push_back(static_cast<int>(slot));
        out.clear();
    });
    t.texts.push_back(text);
    return t;
}

void jnodeInsert(JNode& root, const std::vector<std::string>& segments, double value)
{
    JNode* node = &root;
    for (const std::string& segment : segments)
        node = &node->children[segment];
    node->hasValue = true;
    node->number = value;
}

std::string jnodeSerialize(const JNode& node, int precision)
{
    std::string out;
    walk(node, out, [precision](double value, std::string& text) { appendNumber(value, text, precision); });
    return out;
}
