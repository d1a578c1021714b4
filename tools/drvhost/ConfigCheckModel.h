// Shared pieces of the configuration checker: findings, the link from each
// loaded record back to its XML element, and the checking passes.
//
// Everything here runs on the one thread of the `check` command, after the
// driver's loader has filled the global tables; nothing is shared.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/BrokerChain.h"

namespace tinyxml2
{
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace configcheck
{

enum class Level { Note, Warning, Error };

struct Finding {
    Level level;
    int line; // 0: the finding belongs to no line of the file
    std::string where;
    std::string message;
};

// The findings of one check, in the order they were made. The same finding
// reached twice (a broker's missing certificate seen from several sessions)
// is kept once.
class Findings
{
public:
    void add(Level level, const tinyxml2::XMLElement* el, const std::string& message);
    void addAt(Level level, int line, const std::string& where, const std::string& message);
    const std::vector<Finding>& all() const { return list_; }
    int count(Level level) const;

private:
    std::vector<Finding> list_;
    std::set<std::string> seen_;
};

// The element that each loaded record was read from, by table position.
struct Sources {
    const tinyxml2::XMLElement* options = nullptr;
    std::vector<const tinyxml2::XMLElement*> brokers;
    std::vector<const tinyxml2::XMLElement*> sessions;
    std::vector<const tinyxml2::XMLElement*> tags;
};

// Concatenates its arguments as an ostream would print them.
template <typename... Args> std::string cat(const Args&... args)
{
    std::ostringstream os;
    (os << ... << args);
    return os.str();
}

// 'text', for names and values inside messages; control characters are
// shown escaped so that every finding stays on one line.
std::string quoted(const std::string& text);

// "Session 'pubA' (line 12)": the element's kind, its name when it has one,
// and its line.
std::string describe(const tinyxml2::XMLElement* el);

// The known word or name closest to `given` (same letters in other case, or
// at most two edits away; one for short names), or empty when none is close.
std::string closestName(const std::string& given, const std::vector<std::string>& known);

// `text` without the blanks at either end.
std::string trimmed(const std::string& text);

// "; did you mean 'x'?" for a name that matches a known one once blanks
// around either are dropped, or that is close to one; empty otherwise.
std::string referenceHint(const std::string& given, const std::vector<std::string>& known);

// Why `filter` is no valid MQTT subscription filter, or empty when it is one.
std::string topicFilterFault(const std::string& filter);

// Why `host` is not a bare host name or address (a scheme, a port, blanks),
// or empty.
std::string hostFault(const std::string& host);

// Passes over the file's own text: sections, element and attribute names,
// integer texts, ranges, words and lengths.
void checkDocument(const tinyxml2::XMLDocument& doc, Findings& findings);

// Passes over the loaded tables, with `sources` for places in the file.
void checkLinks(const Sources& sources, Findings& findings);
void checkTags(const Sources& sources, Findings& findings);
void checkTls(const Sources& sources, Findings& findings);
void checkTopics(const Sources& sources, Findings& findings);
void checkSparkplug(const Sources& sources, Findings& findings);

// True for a publishing SPARKPLUG session (a Sparkplug B edge node).
bool isSparkplugNode(int sessionIndex);

// What makes every attempt fail or is silently corrected: values the wire
// cannot carry, texts that are not UTF-8, a will QoS the library refuses,
// absurd intervals, and TLS files the TLS library cannot use.
void checkHardening(const Sources& sources, Findings& findings);
// The status topic's attributes of <Drv> against the sessions they name.
void checkStatus(const Sources& sources, Findings& findings);
void checkProtocol(const Sources& sources, Findings& findings);
void checkBuffering(const Sources& sources, Findings& findings);

// Whether the driver starts a thread for a session: the driver's own rule.
using ::sessionRuns;

// The report of the resolved tables and the findings.
struct Report {
    std::string file;
    const Sources* sources = nullptr; // null when nothing was loaded
    const Findings* findings = nullptr;
};
void writeTextReport(const Report& report, std::ostream& out);
void writeJsonReport(const Report& report, std::ostream& out);

} // namespace configcheck
