// The status topic (Drv StatusTopic, StatusSession, StatusInterval,
// SummaryInterval): what the driver will publish and log, and the settings
// that make it publish nothing.
#include <tinyxml2.h>

#include "ConfigCheckModel.h"
#include "config/MqttGlobals.h"

namespace configcheck
{

namespace
{

bool hasWildcard(const std::string& topic) { return topic.find_first_of("+#") != std::string::npos; }

void checkWithoutTopic(const tinyxml2::XMLElement* drv, Findings& f)
{
    // SummaryInterval is not in this list because it works without a topic: checkStatus reports it
    // before it looks at the topic.
    for (const char* name : { "StatusSession", "StatusInterval" })
        if (drv->Attribute(name) != nullptr)
            f.add(Level::Warning, drv, cat(name, " without StatusTopic: no status topic is published"));
}

void checkCarrier(const Sources& src, const tinyxml2::XMLElement* drv, Findings& f)
{
    const StatusSettings& st = g_status;
    // A negative index means the name matched no session. The return is needed, since the index is
    // used on g_sessions and src.sessions right below.
    if (st.sessionIndex < 0) {
        f.add(Level::Error, drv,
            cat("StatusSession ", quoted(st.sessionName), " names no session: no status topic is published"));
        return;
    }
    const MqttSessionInfo& s = g_sessions[st.sessionIndex];
    const tinyxml2::XMLElement* el = src.sessions[st.sessionIndex];
    if (!sessionRuns(st.sessionIndex))
        f.add(Level::Warning, drv,
            cat("the status session ", quoted(s.name), " never runs: no status topic is published"));
    // The finding goes on the session's element and not on Drv, because the will that gives way is
    // a setting of the session.
    if (!s.lastWillTopic.empty())
        f.add(Level::Warning, el,
            cat("carries the status topic: its LastWillTopic ", quoted(s.lastWillTopic),
                " is not set, the status \"offline\" is its will"));
    // An interval of 0 or less means no counters: 60 gives "every 60 s" in the note, 0 gives "no
    // counters documents".
    f.add(Level::Note, drv,
        cat("status: ", quoted(st.stateTopic()), " retained through session ", quoted(s.name),
            st.intervalS > 0 ? cat(", counters on ", quoted(st.countersTopic()), " every ", st.intervalS, " s")
                             : std::string(", no counters documents")));
}

} // namespace

void checkStatus(const Sources& src, Findings& f)
{
    // Both the options document and its Drv element may be absent, and then there is nothing to
    // check.
    const tinyxml2::XMLElement* drv = src.options ? src.options->FirstChildElement("Drv") : nullptr;
    if (drv == nullptr)
        return;
    const StatusSettings& st = g_status;
    // Comes before the topic test because the summary lines do not depend on a status topic.
    if (st.summaryMinutes > 0)
        f.add(Level::Note, drv, cat("a summary line per session every ", st.summaryMinutes, " min and at stop"));
    if (st.topic.empty()) {
        checkWithoutTopic(drv, f);
        return;
    }
    // Does not return, so a wildcard topic still gets its session checked and one run shows both
    // faults.
    if (hasWildcard(st.topic))
        f.add(Level::Error, drv,
            cat("StatusTopic ", quoted(st.topic), " holds a wildcard: nothing can be published to it"));
    checkCarrier(src, drv, f);
}

} // namespace configcheck
