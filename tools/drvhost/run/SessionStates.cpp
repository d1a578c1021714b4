/*
 * Tracks the connection state of each configured session from the driver's log lines. load() fills
 * the list from the XML configuration and has to run first, since feed() ignores lines that name
 * no listed session. feed() turns a line into a state and marks the session as changed;
 * takeChanges() hands out the marked entries and clears the marks, while snapshot() and summary()
 * leave them alone. The list and its marks are two vectors matched by index, both used under
 * mutex_.
 */
#include "SessionStates.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace
{

// The session line's text after "[Session NAME] " and the state it means,
// in the order the driver writes them for one attempt.
const std::pair<const char*, const char*> kStateLines[] = {
    { "connecting to ", "connecting" },
    { "connected to broker", "connected" },
    { "connection lost", "connection lost" },
    { "connect timeout on ", "connect timed out" },
};

// "connect failed rc=5" and the like keep their code.
std::string failureState(const std::string& text)
{
    static const char* const failures[] = { "connect failed rc=", "MQTTAsync_connect start failed rc=" };
    for (const char* f : failures) {
        const std::string head = f;
        if (text.compare(0, head.size(), head) != 0)
            continue;
        // Keeps the sign and digits only: "connect failed rc=5 (refused)" gives "connect failed
        // rc=5". Both heads yield the same wording, which feed() relies on when a timeout follows.
        const size_t end = text.find_first_not_of("-0123456789", head.size());
        return "connect failed rc=" + text.substr(head.size(), end == std::string::npos ? end : end - head.size());
    }
    if (text.compare(0, 17, "MQTTAsync_create(") == 0)
        return "client not created";
    return "";
}

} // namespace

bool SessionStates::load(const std::string& path, std::string& error)
{
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "cannot read configuration '" + path + "'";
        return false;
    }
    // Taken after parsing, so an unreadable file leaves the earlier list in place. A file without
    // a SessionList gives an empty list and still counts as loaded.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
    const tinyxml2::XMLElement* options = doc.FirstChildElement("Options");
    const tinyxml2::XMLElement* list = options != nullptr ? options->FirstChildElement("SessionList") : nullptr;
    for (const tinyxml2::XMLElement* s = list != nullptr ? list->FirstChildElement("Session") : nullptr; s != nullptr;
         s = s->NextSiblingElement("Session")) {
        const char* name = s->Attribute("Name");
        const char* enable = s->Attribute("Enable");
        // A missing or empty Enable leaves the session enabled.
        const bool disabled = enable != nullptr && *enable != '\0' && std::atoi(enable) == 0;
        sessions_.push_back(Entry { name != nullptr ? name : "", disabled ? "disabled" : "waiting" });
    }
    // Keeps the marks as long as the list; the starting states are not reported as changes.
    changed_.assign(sessions_.size(), false);
    return true;
}

bool SessionStates::feed(const std::string& logLine)
{
    const size_t at = logLine.find("[Session ");
    if (at == std::string::npos)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The longest name that the line carries: a name may hold "] " itself.
    int best = -1;
    // With sessions "A" and "A] B", the line "[Session A] B] connected to broker" fits both heads
    // and the longer name wins. Of two equal names the first is kept.
    for (size_t i = 0; i < sessions_.size(); ++i) {
        const std::string head = "[Session " + sessions_[i].name + "] ";
        if (logLine.compare(at, head.size(), head) == 0
            && (best < 0 || sessions_[i].name.size() > sessions_[static_cast<size_t>(best)].name.size()))
            best = static_cast<int>(i);
    }
    if (best < 0)
        return false;
    Entry& e = sessions_[static_cast<size_t>(best)];
    // 11 is the 9 characters of "[Session " plus the 2 of "] ".
    const std::string text = logLine.substr(at + e.name.size() + 11);
    std::string state = failureState(text);
    for (const auto& [line, meaning] : kStateLines)
        if (state.empty() && text.compare(0, std::char_traits<char>::length(line), line) == 0)
            state = meaning;
    // A timeout after a refusal keeps the refusal's code, which says more.
    if (state == "connect timed out" && e.state.compare(0, 14, "connect failed") == 0)
        return false;
    // An unknown text or a repeated state is no change, so the session is not marked again.
    if (state.empty() || state == e.state)
        return false;
    e.state = state;
    changed_[static_cast<size_t>(best)] = true;
    return true;
}

std::vector<SessionStates::Entry> SessionStates::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

// Reports the latest state only: a session that went through "connecting" to "connected" since the
// last call appears once, as connected.
std::vector<SessionStates::Entry> SessionStates::takeChanges()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    for (size_t i = 0; i < sessions_.size(); ++i) {
        if (!changed_[i])
            continue;
        changed_[i] = false;
        out.push_back(sessions_[i]);
    }
    return out;
}

std::string SessionStates::summary() const
{
    std::string out;
    // snapshot() takes the lock itself, so mutex_ must not be held here: locking it twice in one
    // thread could hang.
    for (const Entry& e : snapshot())
        out += (out.empty() ? "" : ", ") + e.name + " " + e.state;
    return out;
}
