#include "ConfigCheck.h"
#include "StderrSilenced.h"

#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "ConfigCheckModel.h"
#include "config/DriverXmlLoader.h"
#include "config/MqttGlobals.h"
#include "config/RegularFile.h"

using tinyxml2::XMLElement;

namespace configcheck
{

void Findings::add(Level level, const XMLElement* el, const std::string& message)
{
    addAt(level, el != nullptr ? el->GetLineNum() : 0, describe(el), message);
}

void Findings::addAt(Level level, int line, const std::string& where, const std::string& message)
{
    const std::string key = cat(static_cast<int>(level), '\n', where, '\n', message);
    if (!seen_.insert(key).second)
        return;
    list_.push_back(Finding { level, line, where, message });
}

int Findings::count(Level level) const
{
    int n = 0;
    for (const Finding& f : list_)
        n += f.level == level ? 1 : 0;
    return n;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
        out += esc;
    }
    return out + "'";
}

std::string describe(const XMLElement* el)
{
    if (el == nullptr)
        return "file";
    const std::string kind = el->Name();
    const char* name = el->Attribute(kind == "Drv" ? "name" : "Name");
    const std::string line = cat(" (line ", el->GetLineNum(), ")");
    if (name == nullptr || *name == '\0')
        return kind + line;
    return kind + " " + quoted(name) + line;
}

} // namespace configcheck

using namespace configcheck;

namespace
{

// Reads the file as the loader does. Reports why it cannot be used and
// gives null then.
const XMLElement* parseOptions(const std::string& path, tinyxml2::XMLDocument& doc, Findings& findings)
{
    if (access(path.c_str(), R_OK) != 0) {
        findings.addAt(Level::Error, 0, path, cat("cannot be read: ", std::strerror(errno)));
        return nullptr;
    }
    std::string why;
    if (!loadRegularXmlFile(path, doc, why) && !why.empty()) {
        findings.addAt(Level::Error, 0, path, cat("cannot be read: ", why, ": the driver loads nothing"));
        return nullptr;
    }
    if (doc.Error()) {
        const int line = doc.ErrorLineNum();
        findings.addAt(Level::Error, line, line > 0 ? cat(path, " (line ", line, ")") : path,
            cat("is not a well-formed XML document (", doc.ErrorName(), "): the driver loads nothing"));
        return nullptr;
    }
    const XMLElement* options = doc.FirstChildElement("Options");
    if (options == nullptr)
        findings.addAt(Level::Error, 0, path, "has no <Options> element at the top: the driver loads nothing");
    return options;
}

template <typename Fn> void collect(const XMLElement* list, const char* name, int count, Fn&& push)
{
    if (list == nullptr)
        return;
    const XMLElement* el = list->FirstChildElement(name);
    for (int i = 0; el != nullptr && i < count; ++i, el = el->NextSiblingElement(name))
        push(el);
}

// Pairs every loaded record with its element, walking the file in the
// loader's order: the first list of each kind, its records in document order.
Sources mapSources(const XMLElement* options)
{
    Sources s;
    s.options = options;
    collect(options->FirstChildElement("BrokerList"), "Broker", brokerCount(),
        [&](const XMLElement* el) { s.brokers.push_back(el); });
    collect(options->FirstChildElement("SessionList"), "Session", sessionCount(),
        [&](const XMLElement* el) { s.sessions.push_back(el); });
    collect(options->FirstChildElement("Tags"), "Tag", tagCount(), [&](const XMLElement* el) { s.tags.push_back(el); });
    return s;
}

// The loader read the file a second time; a file rewritten in between no
// longer matches what the check parsed.
bool matchesTables(const Sources& s)
{
    return static_cast<int>(s.brokers.size()) == brokerCount() && static_cast<int>(s.sessions.size()) == sessionCount()
        && static_cast<int>(s.tags.size()) == tagCount();
}

int exitStatus(const Findings& findings)
{
    if (findings.count(Level::Error) > 0)
        return 2;
    return findings.count(Level::Warning) > 0 ? 1 : 0;
}

void writeReport(const Report& report, bool json, std::ostream& out)
{
    if (json)
        writeJsonReport(report, out);
    else
        writeTextReport(report, out);
}

// The report of a file that could not be checked, whose first finding says
// why; the reason also goes to `err`, for when `out` is a pipe.
int refuse(const Report& report, bool json, std::ostream& out, std::ostream& err)
{
    const Finding& why = report.findings->all().front();
    err << "drvhost check: " << why.where << ": " << why.message << "\n";
    writeReport(report, json, out);
    return exitStatus(*report.findings);
}

} // namespace

int runConfigCheck(const std::string& path, bool json, std::ostream& out, std::ostream& err)
{
    gLogger.init("drvhost-check", OrvikLogger::Error);
    Findings findings;
    Report report { path, nullptr, &findings };
    tinyxml2::XMLDocument doc;
    const XMLElement* options = parseOptions(path, doc, findings);
    if (options == nullptr)
        return refuse(report, json, out, err);
    // The check stands for a fresh driver process: what an earlier load left
    // in the defaults and driver settings must not leak into this result.
    resetConfigTables();
    {
        StderrSilenced quiet; // the loader re-initialises the logger from <Drv>
        loadDriverXML(path);
    }
    const Sources sources = mapSources(options);
    if (!matchesTables(sources)) {
        findings.addAt(Level::Error, 0, path, "changed while it was being checked: check it again");
        return refuse(report, json, out, err);
    }
    report.sources = &sources;
    checkDocument(doc, findings);
    checkLinks(sources, findings);
    checkTags(sources, findings);
    checkTls(sources, findings);
    checkTopics(sources, findings);
    checkSparkplug(sources, findings);
    checkHardening(sources, findings);
    checkStatus(sources, findings);
    checkProtocol(sources, findings);
    checkBuffering(sources, findings);
    writeReport(report, json, out);
    return exitStatus(findings);
}
