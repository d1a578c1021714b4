#include "payload/JsonNode.h"

#include <cmath>
#include <cstdio>

namespace {

// The short escapes JSON defines; 0 when the byte has none.
char shortEscape(unsigned char c)
{
    switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return 'b';
    case '\f': return 'f';
    default: return 0;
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
    const char unicodeForm[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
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
void appendNumber(double value, std::string& out)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.6g", value);
    if (n > 0)
        out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void serializeInto(const JNode& node, std::string& out)
{
    if (node.hasValue && node.children.empty()) {
        appendNumber(node.number, out);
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
        serializeInto(child, out);
    }
    out += '}';
}

} // namespace

void jnodeInsert(JNode& root, const std::vector<std::string>& segments, double value)
{
    JNode* node = &root;
    for (const std::string& segment : segments)
        node = &node->children[segment];
    node->hasValue = true;
    node->number = value;
}

std::string jnodeSerialize(const JNode& node)
{
    std::string out;
    serializeInto(node, out);
    return out;
}
