// What the loader reads, and where: the sections, their records and the
// attributes of each record, with the values that make sense for them.
// Checked against the file's own text, so that everything the loader passes
// over silently (a misspelt name, a section in the wrong place) is seen.
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "ConfigCheckModel.h"
#include "config/MqttRecords.h"
#include "config/XmlAttributes.h"

using tinyxml2::XMLElement;

namespace configcheck
{

namespace
{

std::string lowered(std::string s)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Edit distance counting a swap of two neighbours as one edit.
size_t editDistance(const std::string& a, const std::string& b)
{
    // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
    // The extra row and column stand for the empty prefix, so empty strings need no special case:
    // the distance is then the length of the other one.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three candidates are a deletion, an insertion, and a replacement that is free
            // when the characters match.
            d[i][j] = std::min({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost });
            // Example "naem" against "name": at i = j = 4 the last two characters are crosswise
            // equal, so the result is d[2][2] + 1 = 1, where two replacements would have cost 2.
            // The guards on i and j keep the indexes from going below 0.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

// Compares without regard to case but returns the name as spelled in the known list, or an empty
// string when nothing is close enough. A name that is wrong in case alone has distance 0 and is
// always suggested.
std::string closestName(const std::string& given, const std::vector<std::string>& known)
{
    const std::string g = lowered(given);
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string& k : known) {
        const std::string candidate = lowered(k);
        // Two edits turn most short names into one another.
        const size_t limit = std::min(g.size(), candidate.size()) <= 4 ? 1 : 2;
        // Example "Prot" against "Port": both have 4 letters, so the limit is 1, and the swap
        // costs 1, which is accepted. The strict comparison below keeps the earlier name when two
        // are equally close, so the order of the list decides ties.
        const size_t distance = editDistance(g, candidate);
        if (distance <= limit && distance < bestDistance) {
            best = k;
            bestDistance = distance;
        }
    }
    return best;
}

namespace
{

// Selects which of the three check functions checkValue runs on the attribute.
enum class AttrKind { Text, Int, Real };

// One attribute the loader knows. The defaults describe a text without restrictions, and the small
// functions below fill in what differs. The range is tested for whole numbers, while words and
// keep count for texts; set on another kind they have no effect.
struct AttrRule {
    std::string name;
    AttrKind kind = AttrKind::Text;
    int min = INT_MIN;
    int max = INT_MAX;
    // An empty text here switches the range test off, whatever min and max say.
    std::string outOfRange; // what a value outside min..max leads to
    std::vector<std::string> words; // the known words; empty: any text
    std::string otherWord; // what another word leads to
    size_t keep = 0; // characters the driver keeps; 0: all
};

// The base of all the other builders, which start from its result and change a few fields.
AttrRule text(const char* name)
{
    AttrRule r;
    r.name = name;
    return r;
}

// Has no range message, so such an attribute is checked for being a whole number within 32 bits
// and nothing more.
AttrRule integer(const char* name)
{
    AttrRule r = text(name);
    r.kind = AttrKind::Int;
    return r;
}

// Both limits are allowed values. INT_MAX as the upper one means that there is no upper limit, and
// rangeText then words the message accordingly.
AttrRule ranged(const char* name, int min, int max, const char* outOfRange)
{
    AttrRule r = integer(name);
    r.min = min;
    r.max = max;
    r.outOfRange = outOfRange;
    return r;
}

// The list is taken by value and moved into the rule. otherWord completes the sentence in the
// warning, so it has to say what an unknown word leads to.
AttrRule word(const char* name, std::vector<std::string> words, const char* otherWord)
{
    AttrRule r = text(name);
    r.words = std::move(words);
    r.otherWord = otherWord;
    return r;
}

// The limit counts bytes, not characters, so a UTF-8 name with accents reaches it sooner.
AttrRule capped(const char* name, size_t keep)
{
    AttrRule r = text(name);
    r.keep = keep;
    return r;
}

AttrRule real(const char* name)
{
    AttrRule r = text(name);
    r.kind = AttrKind::Real;
    return r;
}

const char* const kQosRange = "MQTT knows only QoS 0, 1 and 2";
const char* const kNoBuffering = "the session then buffers nothing";
const char* const kPayloadWord = "a publishing session then sends a JSON document, a subscribing one reads each "
                                 "payload as one plain number";

// The names in these lists are matched exactly, case included. An attribute the loader learns to
// read has to be added here as well, or checkAttributes reports it as unknown and ignored.
std::vector<AttrRule> drvRules()
{
    return { ranged("LogLevel", 1, 4, "the logger then runs at the info level"), text("name"), text("type"),
        integer("FileLogging"),
        ranged("DefaultQuality", 0, 255, "only its low 8 bits become the tags' starting quality"), text("StatusTopic"),
        text("StatusSession"), integer("StatusInterval"), integer("SummaryInterval") };
}

std::vector<AttrRule> defaultsRules()
{
    // These values are handed on to sessions, so the messages speak of every session that takes
    // them. The ranges repeat those in sessionRules and have to be changed together with them.
    return { ranged("QoS", 0, 2, kQosRange), integer("Retain"), integer("CleanSession"),
        integer("SessionExpiryInterval"), integer("KeepAlive"), integer("ReconnectInterval"), integer("OfflineBuffer"),
        integer("MaxQueueSize"), integer("OrderedDelivery"),
        word("PayloadType", { "JSON", "BINARY", "RAW", "SPARKPLUG" }, kPayloadWord),
        ranged("PublishMode", 0, 2, "every session that takes it gets 1 instead"),
        ranged("PublishInterval", 1, INT_MAX, "every session that takes it gets 5 instead"),
        ranged("Precision", 1, 17, "every session that takes it gets 6 instead"),
        ranged("OfflineBufferSize", 0, INT_MAX, kNoBuffering), text("OfflineSpoolDir"), text("TimestampKey") };
}

std::vector<AttrRule> brokerRules()
{
    // A Port of 0 is outside its range, while WsPort has no range here: checkProtocol looks at it
    // together with the transport, which a rule for a single attribute cannot do.
    return { text("Name"),
        word("Role", { "PRIMARY", "SECONDARY" }, "the broker is no SECONDARY and backs up no other broker"),
        text("FailoverOf"), text("Host"), ranged("Port", 1, 65535, "that is no TCP port"), integer("WsPort"),
        text("WsPath"), integer("TLSEnable"), text("CaCert"), text("ClientCert"), text("ClientKey"),
        text("ClientKeyPassword"), integer("KeepAlive"), integer("ReconnectInterval"), integer("Enable"),
        ranged("ProtocolVersion", 4, 5, "the broker is reached with MQTT 3.1.1"),
        word("Transport", { "TCP", "WS" }, "the broker is reached over plain MQTT on Port") };
}

std::vector<AttrRule> sessionRules()
{
    // Settings that also exist in Defaults carry the same ranges, but here the message speaks of
    // this one session.
    return { text("Name"), text("Topic"),
        word("Direction", { "PUB", "SUB" }, "the session neither publishes nor subscribes"), text("Broker"),
        text("ClientId"), text("Username"), text("Password"), ranged("QoS", 0, 2, kQosRange), integer("Retain"),
        word("PayloadType", { "JSON", "BINARY", "RAW", "SPARKPLUG" }, kPayloadWord), text("GroupId"),
        text("EdgeNodeId"), text("PrimaryHostId"), integer("CleanSession"), integer("SessionExpiryInterval"),
        text("LastWillTopic"), text("LastWillPayload"), ranged("LastWillQos", 0, 2, kQosRange),
        integer("LastWillRetain"), integer("OfflineBuffer"), integer("MaxQueueSize"), integer("MaxPayloadSize"),
        integer("OrderedDelivery"), integer("TLSEnable"), text("CaCert"), text("ClientCert"), text("ClientKey"),
        text("ClientKeyPassword"), integer("Enable"), ranged("PublishMode", 0, 2, "the driver uses 1 instead"),
        ranged("PublishInterval", 1, INT_MAX, "the driver uses 5 instead"),
        ranged("Precision", 1, 17, "the driver uses 6 instead"), ranged("OfflineBufferSize", 0, INT_MAX, kNoBuffering),
        text("OfflineSpoolDir"), text("TimestampKey") };
}

std::vector<AttrRule> tagRules()
{
    // One byte less than the capacity is kept, and the limits come from the same constants as the
    // records, so that the check follows when a capacity changes.
    return { capped("Name", kTagNameCapacity - 1), capped("JSONPath", kTagJsonPathCapacity - 1), text("Session"),
        integer("ByteOffset"), integer("Length"), integer("Type"), real("Init") };
}

// Attributes of every element that has any; elements missing here take none.
const std::map<std::string, std::vector<AttrRule>>& attributeRules()
{
    // Built on the first call and kept until the program ends, so references and pointers to rules
    // stay valid for every caller.
    static const std::map<std::string, std::vector<AttrRule>> rules = {
        { "Drv", drvRules() },
        { "Defaults", defaultsRules() },
        { "Broker", brokerRules() },
        { "Session", sessionRules() },
        { "Tag", tagRules() },
    };
    return rules;
}

const std::vector<AttrRule>& rulesOf(const std::string& element)
{
    // Has to be static because a reference to it is returned. An element without an entry, such as
    // BrokerList, gets this empty list, so each attribute on it is reported as unknown.
    static const std::vector<AttrRule> none;
    const auto& all = attributeRules();
    const auto it = all.find(element);
    return it != all.end() ? it->second : none;
}

// Where each element the loader reads has to be placed.
const std::map<std::string, std::string>& homes()
{
    // The texts complete the sentence "it belongs ..." in reportStray, which is called after an
    // element was found in the wrong place.
    static const std::map<std::string, std::string> h = {
        { "Options", "at the top of the document" },
        { "Drv", "directly inside <Options>" },
        { "Defaults", "directly inside <Options>" },
        { "BrokerList", "directly inside <Options>" },
        { "SessionList", "directly inside <Options>" },
        { "Tags", "directly inside <Options>" },
        { "Broker", "inside <BrokerList>" },
        { "Session", "inside <SessionList>" },
        { "Tag", "inside <Tags>" },
    };
    return h;
}

// The sections that may stand in Options. checkOptions uses the list both to recognise them and as
// candidates for a suggestion, so a new section needs an entry here and one in homes.
const std::vector<std::string> kSections = { "Drv", "Defaults", "BrokerList", "SessionList", "Tags" };

// Describes a section that holds a list of records: the element name of a record, how many are
// loaded, and the word for them in messages.
struct ListRule {
    std::string record;
    int capacity;
    std::string plural;
};

const std::map<std::string, ListRule>& listRules()
{
    static const std::map<std::string, ListRule> lists = {
        { "BrokerList", { "Broker", kMaxBrokers, "brokers" } },
        { "SessionList", { "Session", kMaxSessions, "sessions" } },
        { "Tags", { "Tag", kMaxTags, "tags" } },
    };
    return lists;
}

// Returns either nothing or a text that starts with a semicolon, so that the result can be
// appended to any message without a test. open and close go around the name, which lets an element
// appear in angle brackets and an attribute without them.
std::string suggestion(
    const std::string& given, const std::vector<std::string>& known, const char* open = "", const char* close = "")
{
    const std::string best = closestName(given, known);
    return best.empty() ? std::string() : cat("; did you mean ", open, best, close, "?");
}

// The range from tab to carriage return covers the codes 9 to 13, which with the blank are the
// white space of the C locale. Unlike isspace it does not depend on the locale and accepts
// negative char values.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A whole decimal number, optionally signed, with white space around it only:
// the texts whose conversion gives exactly what is written.
bool isPlainInteger(const char* text, bool& beyond32Bits)
{
    // Accepted are " 12 " and "+7"; refused are "5s", "1.5", "-" and an empty text. beyond32Bits
    // is set just when the result is true, so a caller has to initialise it.
    const char* p = text;
    while (isCSpace(*p))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    // Taken before the trailing white space is skipped, since p moves on and a text of blanks
    // alone would otherwise seem to have digits.
    const bool hasDigits = p != digits;
    while (isCSpace(*p))
        ++p;
    if (!hasDigits || *p != '\0')
        return false;
    // strtoll sets errno on overflow but never clears it, so a leftover ERANGE would make a small
    // number look too large.
    errno = 0;
    const long long wide = std::strtoll(text, nullptr, 10);
    // "3000000000" fits a long long and is caught by the comparison with INT_MAX; a text of thirty
    // digits does not fit and is caught by ERANGE.
    beyond32Bits = errno == ERANGE || wide < INT_MIN || wide > INT_MAX;
    return true;
}

std::string rangeText(const AttrRule& r)
{
    // PublishInterval 0 reads "is below 1", while QoS 3 reads "is outside 0..2".
    if (r.max == INT_MAX)
        return cat("is below ", r.min);
    return cat("is outside ", r.min, "..", r.max);
}

void checkInteger(const XMLElement* el, const AttrRule& r, const char* value, Findings& f)
{
    // An empty attribute is a note and not a warning, because the default applies as if it were
    // missing. Returning here keeps the range test from judging a value that is not used.
    if (*value == '\0') {
        f.add(Level::Note, el, cat(r.name, " is empty: its default applies"));
        return;
    }
    // Converted by the loader's own function, so the number in the messages is the one the driver
    // works with.
    const int read = parseClampedInt(value);
    bool beyond32Bits = false;
    if (!isPlainInteger(value, beyond32Bits))
        f.add(Level::Warning, el,
            cat(r.name, "=", quoted(value), " is not a whole number: the driver reads it as ", read));
    else if (beyond32Bits)
        f.add(Level::Warning, el,
            cat(r.name, "=", quoted(value), " is beyond the 32-bit range: the driver clamps it to ", read));
    // Stands apart from the two tests above, so one value can give two findings. A Port of
    // 99999999999 is reported as clamped to 2147483647, and then again because that is outside
    // 1..65535.
    if (!r.outOfRange.empty() && (read < r.min || read > r.max))
        f.add(Level::Warning, el, cat(r.name, "=", read, " ", rangeText(r), ": ", r.outOfRange));
}

void checkReal(const XMLElement* el, const AttrRule& r, const char* value, Findings& f)
{
    char* end = nullptr;
    // strtod leaves end at the first character it did not use. Trailing white space is then
    // skipped, so "1.5 " counts as a number, while "1.5x" stops at the x and is reported with the
    // 1.5 that was read.
    const double read = std::strtod(value, &end);
    while (end != nullptr && isCSpace(*end))
        ++end;
    // An empty value gives no finding, unlike an empty whole number, which gets a note.
    if (*value == '\0' || (end != value && *end == '\0'))
        return;
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.6g", read);
    f.add(Level::Warning, el, cat(r.name, "=", quoted(value), " is not a number: the driver reads it as ", shown));
}

void checkText(const XMLElement* el, const AttrRule& r, const char* value, Findings& f)
{
    const std::string v = value;
    // Only rules made by capped have a limit. The warning does not end the check, so a rule with
    // both a limit and a word list would get both tests.
    if (r.keep > 0 && v.size() > r.keep)
        f.add(
            Level::Warning, el, cat(r.name, " is ", v.size(), " bytes long: the driver keeps only the first ", r.keep));
    // A rule without words accepts any text and ends here as well.
    if (r.words.empty() || std::find(r.words.begin(), r.words.end(), v) != r.words.end())
        return;
    std::string known;
    for (const std::string& w : r.words)
        known += (known.empty() ? "" : ", ") + w;
    // The comparison is exact, so PayloadType "json" is reported although it differs in case
    // alone. The suggestion ignores case and therefore names JSON.
    f.add(Level::Warning, el,
        cat(r.name, "=", quoted(v), " is none of ", known, " (compared exactly, case included): ", r.otherWord,
            suggestion(v, r.words)));
}

// There is no default case, so a compiler can point out a new AttrKind that has no check yet.
void checkValue(const XMLElement* el, const AttrRule& r, const char* value, Findings& f)
{
    switch (r.kind) {
    case AttrKind::Int:
        checkInteger(el, r, value, f);
        break;
    case AttrKind::Real:
        checkReal(el, r, value, f);
        break;
    case AttrKind::Text:
        checkText(el, r, value, f);
        break;
    }
}

// Returns a pointer into the given vector, or null for an unknown name. It stays usable because
// the vectors passed in come from the static tables.
const AttrRule* findRule(const std::vector<AttrRule>& rules, const std::string& name)
{
    for (const AttrRule& r : rules)
        if (r.name == name)
            return &r;
    return nullptr;
}

void checkAttributes(const XMLElement* el, Findings& f)
{
    const std::vector<AttrRule>& rules = rulesOf(el->Name());
    // The plain names are needed for suggestions, since closestName takes strings and not rules.
    std::vector<std::string> names;
    for (const AttrRule& r : rules)
        names.push_back(r.name);
    for (const tinyxml2::XMLAttribute* a = el->FirstAttribute(); a != nullptr; a = a->Next()) {
        if (const AttrRule* r = findRule(rules, a->Name())) {
            checkValue(el, *r, a->Value(), f);
            continue;
        }
        // Unknown names are compared with the attributes of this element alone, so an attribute
        // that belongs to another element is not suggested.
        f.add(Level::Warning, el, cat("unknown attribute ", a->Name(), " is ignored", suggestion(a->Name(), names)));
    }
}

void checkNoText(const XMLElement* el, Findings& f)
{
    for (const tinyxml2::XMLNode* n = el->FirstChild(); n != nullptr; n = n->NextSibling()) {
        // Null for comments and child elements, which are skipped here; child elements are
        // reported by the callers.
        const tinyxml2::XMLText* t = n->ToText();
        if (t == nullptr)
            continue;
        const std::string s = t->Value();
        // Blank text between elements is ordinary indentation. One finding per element is enough,
        // hence the return after the first text with content.
        if (std::any_of(s.begin(), s.end(), [](char c) { return !isCSpace(c); })) {
            f.add(Level::Warning, el, cat("text inside <", el->Name(), "> is ignored: every setting is an attribute"));
            return;
        }
    }
}

// An element where the loader does not look for it.
void reportStray(const XMLElement* el, const std::vector<std::string>& expected, Findings& f)
{
    // Three explanations are tried from the most exact to the vaguest: a known element in the
    // wrong place, an attribute written as an element, and finally an unknown name with a
    // suggestion. The first that fits is reported, so a stray gives one finding.
    const std::string name = el->Name();
    // ToElement is null when the parent is the document itself; the name is then empty and has no
    // rules.
    const std::string parent = el->Parent()->ToElement() ? el->Parent()->ToElement()->Name() : "";
    // A Tag inside SessionList ends up here and is told to move into Tags.
    const auto home = homes().find(name);
    if (home != homes().end()) {
        f.add(Level::Warning, el, cat("<", name, "> inside <", parent, "> is not read: it belongs ", home->second));
        return;
    }
    // A Host element inside Broker ends up here, because Host is among the attributes of Broker.
    if (findRule(rulesOf(parent), name) != nullptr) {
        f.add(Level::Warning, el,
            cat("element <", name, "> inside <", parent, "> is not read: write it as the attribute ", name,
                "=\"...\""));
        return;
    }
    // "Sesion" inside SessionList is one edit away from the expected Session, which is then
    // suggested. With an empty expected list the message has no suggestion.
    f.add(Level::Warning, el,
        cat("unknown element <", name, "> inside <", parent, "> is ignored", suggestion(name, expected, "<", ">")));
}

// For elements whose settings are all attributes: any child is a stray, and the empty list means
// that none was expected. Just the direct children are looked at, so what is nested inside a stray
// gives no further findings.
void checkRecord(const XMLElement* el, Findings& f)
{
    checkAttributes(el, f);
    checkNoText(el, f);
    for (const XMLElement* c = el->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        reportStray(c, {}, f);
}

void checkList(const XMLElement* list, const ListRule& rule, Findings& f)
{
    checkAttributes(list, f);
    checkNoText(list, f);
    int loaded = 0;
    int ignored = 0;
    const XMLElement* firstIgnored = nullptr;
    for (const XMLElement* c = list->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        // A stray does not use up capacity, so misspelt records do not push later ones out of the
        // count.
        if (rule.record != c->Name()) {
            reportStray(c, { rule.record }, f);
        } else if (loaded < rule.capacity) {
            ++loaded;
            checkRecord(c, f);
        } else {
            // Records past the capacity are counted but not checked, since their content has no
            // effect. With a capacity of 2 and five records, two are checked and one finding on
            // the third says that 3 are ignored.
            firstIgnored = firstIgnored ? firstIgnored : c;
            ++ignored;
        }
    }
    if (ignored > 0)
        f.add(Level::Warning, firstIgnored,
            cat("this and every later <", rule.record, "> (", ignored,
                " in all) are ignored: the driver loads at most ", rule.capacity, " ", rule.plural));
}

// A section without a list rule, which means Drv or Defaults, is treated like a single record.
void checkSection(const XMLElement* section, Findings& f)
{
    const auto list = listRules().find(section->Name());
    if (list != listRules().end())
        checkList(section, list->second, f);
    else
        checkRecord(section, f);
}

void checkMissingSections(const XMLElement* options, Findings& f)
{
    // Drv and Defaults are optional and not in this table, so their absence is not reported. An
    // empty section counts as present.
    for (const auto& [name, rule] : listRules())
        if (options->FirstChildElement(name.c_str()) == nullptr)
            f.add(Level::Warning, options, cat("has no <", name, ">: the driver loads no ", rule.plural));
}

// Without <Drv> the tags start "not yet topical"; a <Drv> without
// DefaultQuality silently makes them start "fresh" instead, so a host reads
// the Init value as a fresh reading until the session delivers one.
void checkStartingQuality(const XMLElement* options, Findings& f)
{
    const XMLElement* drv = options->FirstChildElement("Drv");
    const char* quality = drv != nullptr ? drv->Attribute("DefaultQuality") : nullptr;
    // An empty DefaultQuality is treated like a missing one. Without Drv nothing is reported,
    // because the tags then start with the quality that the message recommends.
    if (drv != nullptr && (quality == nullptr || *quality == '\0'))
        f.add(Level::Warning, drv,
            "no DefaultQuality: every tag starts with quality 0 (fresh), not 64 (not yet topical) as "
            "without <Drv>, and reads fresh before anything arrived; write DefaultQuality=\"64\"");
}

void checkOptions(const XMLElement* options, Findings& f)
{
    // Options has no attribute rules, so each attribute on it is reported as unknown.
    checkAttributes(options, f);
    checkNoText(options, f);
    for (const XMLElement* c = options->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        const std::string name = c->Name();
        if (std::find(kSections.begin(), kSections.end(), name) == kSections.end()) {
            reportStray(c, kSections, f);
            continue;
        }
        // Looks up the first section of this name and compares pointers, so any later one is
        // recognised as a repeat. Its content is not checked, because none of it is read.
        const XMLElement* first = options->FirstChildElement(name.c_str());
        if (first != c)
            f.add(Level::Warning, c,
                cat("a second <", name, "> is ignored: only the first (line ", first->GetLineNum(), ") is read"));
        else
            checkSection(c, f);
    }
    // These two look at Options as a whole, so they run once after the loop and not for each
    // section.
    checkMissingSections(options, f);
    checkStartingQuality(options, f);
}

} // namespace

void checkDocument(const tinyxml2::XMLDocument& doc, Findings& f)
{
    // The first Options is the one that counts. Comparing pointers in the loop below reports a
    // second Options just like any foreign element beside it.
    const XMLElement* options = doc.FirstChildElement("Options");
    for (const XMLElement* top = doc.FirstChildElement(); top != nullptr; top = top->NextSiblingElement()) {
        if (top != options)
            f.add(Level::Warning, top,
                cat("<", top->Name(), "> at the top of the document is not read: only the first <Options> is"));
    }
    // The element is used without a test, so the caller has to pass a document with an Options
    // element at the top.
    checkOptions(options, f);
}

} // namespace configcheck
