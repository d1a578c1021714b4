// What the loader passes on verbatim and the client library or the broker
// then refuses: subscription filters, will topics and host names; and names
// that are looked up whole, where a stray blank or a duplicate hides a record.
#include <tinyxml2.h>

#include <algorithm>
#include <map>

#include "ConfigCheckModel.h"
#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"

namespace configcheck
{

std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string referenceHint(const std::string& given, const std::vector<std::string>& known)
{
    const std::string bare = trimmed(given);
    for (const std::string& k : known) {
        if (k == given || trimmed(k) != bare)
            continue;
        return cat("; did you mean ", quoted(k), "? (names are compared whole, blanks included)");
    }
    const std::string close = closestName(given, known);
    return close.empty() ? std::string() : cat("; did you mean ", quoted(close), "?");
}

std::string topicFilterFault(const std::string& filter)
{
    size_t start = 0;
    for (;;) {
        const size_t end = filter.find('/', start);
        const std::string level = filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.find('#') != std::string::npos && level != "#")
            return cat("'#' is mixed into the level ", quoted(level), ": it must be a level of its own");
        if (level == "#" && end != std::string::npos)
            return "'#' is not the last level (it stands for everything below, so nothing may follow it)";
        if (level.find('+') != std::string::npos && level != "+")
            return cat("'+' is mixed into the level ", quoted(level), ": it must stand for a whole level");
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

std::string hostFault(const std::string& host)
{
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos)
        return cat("holds a scheme (", host.substr(0, scheme + 3),
            "): the driver puts tcp:// or ssl:// before it itself, by TLSEnable");
    if (host != trimmed(host))
        return "has blanks around it: the name is looked up with them and never found";
    // "name:port" and "[v6]:port" carry a port; an IPv6 address without
    // brackets has two colons or more and none.
    size_t colon = std::string::npos;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':')
            colon = close + 1;
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        colon = host.find(':');
    }
    if (colon == std::string::npos)
        return "";
    return cat("holds a port (", host.substr(colon + 1),
        "): the driver adds its Port after it; write Host=", quoted(host.substr(0, colon)),
        " Port=", quoted(host.substr(colon + 1)));
}

namespace
{

// A fault that stops a running session from ever working is an error; on
// a session that never runs it waits, as a warning, for the day it does.
Level faultLevel(int session) { return sessionRuns(session) ? Level::Error : Level::Warning; }

void checkSessionTopics(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    if (s.dir == SessionDirection::Subscribe && !s.topic.empty()) {
        const std::string fault = topicFilterFault(s.topic);
        if (!fault.empty())
            f.add(faultLevel(i), src.sessions[i],
                cat("Topic ", quoted(s.topic), " is no valid subscription filter: ", fault,
                    "; the broker closes the connection at every subscribe"));
    }
    if (s.lastWillTopic.find_first_of("+#") != std::string::npos)
        f.add(faultLevel(i), src.sessions[i],
            cat("LastWillTopic ", quoted(s.lastWillTopic),
                " holds a wildcard (+ or #): MQTT allows none in a will topic, and the broker refuses every "
                "connection of the session"));
}

void checkHosts(const Sources& src, Findings& f)
{
    std::vector<bool> reached(brokerCount(), false);
    for (int i = 0; i < sessionCount(); ++i)
        if (sessionRuns(i))
            for (int b : sessionBrokerChain(i))
                reached[b] = true;
    for (int b = 0; b < brokerCount(); ++b) {
        const std::string fault = hostFault(g_brokers[b].host);
        if (!fault.empty())
            f.add(reached[b] ? Level::Error : Level::Warning, src.brokers[b],
                cat("Host ", quoted(g_brokers[b].host), " ", fault, ": connections to it fail"));
    }
}

// The names as the driver keeps them (63 bytes), so names that differ only
// past the cut are duplicates too.
void checkTagNames(const Sources& src, Findings& f)
{
    std::map<std::string, int> first;
    for (int t = 0; t < tagCount(); ++t) {
        const std::string name = g_mqttTagArr[t].name;
        if (name.empty())
            continue;
        const auto [it, isNew] = first.emplace(name, t);
        if (!isNew)
            f.add(Level::Warning, src.tags[t],
                cat("Name ", quoted(name), " is already taken by the tag at line ", src.tags[it->second]->GetLineNum(),
                    ": a look-up by name (drvhost's TAG, a host's tag browser) always finds that one"));
    }
}

} // namespace

void checkTopics(const Sources& src, Findings& f)
{
    for (int i = 0; i < sessionCount(); ++i)
        checkSessionTopics(src, i, f);
    checkHosts(src, f);
    checkTagNames(src, f);
}

} // namespace configcheck
