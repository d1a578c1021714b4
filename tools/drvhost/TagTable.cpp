/*
 * Reads the tag names and sessions from the configuration file, and turns tag words, quality bytes
 * and values into the forms the tool accepts and prints. A tag's position in the vector is its
 * index, so load appends in file order and resolve returns that position. The quality functions
 * share one list of words, joined differently for people and for parsers.
 */
#include "TagTable.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/MqttRecords.h"
#include "config/RegularFile.h"

using tinyxml2::XMLElement;

static std::string attrOrEmpty(const XMLElement* el, const char* name)
{
    const char* v = el->Attribute(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool TagTable::load(const std::string& path, std::string& error)
{
    tinyxml2::XMLDocument doc;
    std::string why;
    if (!loadRegularXmlFile(path, doc, why)) {
        error = "cannot read configuration '" + path + "': " + (why.empty() ? std::string(doc.ErrorStr()) : why);
        return false;
    }
    const XMLElement* options = doc.FirstChildElement("Options");
    if (options == nullptr) {
        error = "configuration '" + path + "' has no <Options> element";
        return false;
    }
    // Cleared only once the document has parsed and has its root element, so a failed load keeps
    // the earlier tags.
    tags_.clear();
    const XMLElement* list = options->FirstChildElement("Tags");
    // The driver keeps no more than kMaxTags; the indexes beyond do not exist.
    for (const XMLElement* el = list != nullptr ? list->FirstChildElement("Tag") : nullptr;
         el != nullptr && size() < kMaxTags; el = el->NextSiblingElement("Tag"))
        tags_.push_back(TagEntry { attrOrEmpty(el, "Name"), attrOrEmpty(el, "Session") });
    return true;
}

bool parseIndexWord(const std::string& word, int& out)
{
    // Nine digits at most, so the largest value, 999999999, fits an int and atoi cannot overflow.
    // Leading zeros count towards the nine; "007" gives 7.
    if (word.empty() || word.size() > 9)
        return false;
    for (char c : word)
        if (c < '0' || c > '9')
            return false;
    out = std::atoi(word.c_str());
    return true;
}

int TagTable::resolve(const std::string& word) const
{
    int index = -1;
    // An index out of range does not fall back to names: with 5 tags, "7" gives -1 even if a tag
    // is called "7". Words of ten or more digits are not indexes and are looked up as names.
    if (parseIndexWord(word, index))
        return index < size() ? index : -1;
    for (int k = 0; k < size(); ++k)
        if (tags_[static_cast<size_t>(k)].name == word)
            return k;
    return -1;
}

static std::vector<std::string> qualityParts(uint8_t quality)
{
    std::vector<std::string> parts;
    if (quality & TAG_QUALITY_NOT_TOPICAL)
        parts.emplace_back("not topical");
    if (quality & TAG_QUALITY_NOT_IN_PAYLOAD)
        parts.emplace_back("missing from last payload");
    if (quality & ~(TAG_QUALITY_NOT_TOPICAL | TAG_QUALITY_NOT_IN_PAYLOAD))
        parts.emplace_back("other bits");
    // Keeps the list from being empty, so both joined forms have at least one word.
    if (parts.empty())
        parts.emplace_back("fresh");
    return parts;
}

static std::string joined(const std::vector<std::string>& parts, const std::string& glue)
{
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : glue) + p;
    return text;
}

std::string qualityWords(uint8_t quality) { return joined(qualityParts(quality), ", "); }

std::string qualityHex(uint8_t quality)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(quality));
    return buf;
}

std::string qualityToken(uint8_t quality)
{
    std::string words = joined(qualityParts(quality), "+");
    for (char& c : words)
        if (c == ' ')
            c = '-';
    return words + "(" + qualityHex(quality) + ")";
}

std::string formatValue(double value)
{
    // Handled first because NaN compares unequal even to itself, so the read-back test below could
    // not succeed.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    // 15 digits keep 0.1 as "0.1"; the sum 0.1 + 0.2 would print as "0.3", which reads back as a
    // different double, so it gets 17 digits: "0.30000000000000004".
    if (std::strtod(buf, nullptr) != value)
        std::snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
}

std::string nameToken(const std::string& name)
{
    // An empty name starts as not plain and so comes out as a pair of quotes, which keeps its
    // place in a line of tokens.
    bool plain = !name.empty();
    for (char c : name)
        plain = plain && c != ' ' && c != '\t' && c != '"' && c != '\\' && c != '\n' && c != '\r';
    if (plain)
        return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
