// Sparkplug B sessions: the identity their topics are made of, the
// attributes the standard overrides, and the metrics their tags become.
#include <tinyxml2.h>

#include <map>

#include "ConfigCheckModel.h"
#include "config/MqttGlobals.h"
#include "payload/SparkplugDataType.h"
#include "payload/SparkplugNode.h"

namespace configcheck
{

// True only for a session that both publishes and carries Sparkplug payloads. A subscribing
// session with the same payload type is no node, and checkSparkplug gives it a warning instead of
// the node checks. The index goes straight into g_sessions, so the caller must pass one below
// sessionCount().
bool isSparkplugNode(int sessionIndex)
{
    const MqttSessionInfo& s = g_sessions[sessionIndex];
    return s.dir == SessionDirection::Publish && s.payload == PayloadKind::Sparkplug;
}

namespace
{

void checkIdentityPart(
    const tinyxml2::XMLElement* el, const char* attribute, const std::string& value, bool required, Findings& f)
{
    // An empty id is an error only where it is required, and it ends the check either way, so an
    // optional id that is left out passes silently.
    if (value.empty()) {
        if (required)
            f.add(Level::Error, el,
                cat("has no ", attribute, ": a SPARKPLUG session needs one, and never runs without it"));
        return;
    }
    // These characters have a meaning in MQTT topics: a GroupId of plant/1 would split into two
    // topic levels and shift those after it.
    if (value.find_first_of("/+#") != std::string::npos)
        f.add(Level::Error, el,
            cat(attribute, " ", quoted(value), " holds /, + or #: Sparkplug topics allow none in an id"));
}

// Attributes a Sparkplug node does not use: the standard fixes them.
void checkOverridden(const tinyxml2::XMLElement* el, Findings& f)
{
    // The test is for the attribute's presence on this element, whatever its value, so even a
    // setting equal to what the standard fixes gets a note.
    for (const char* name : { "Topic", "QoS", "Retain", "CleanSession", "LastWillTopic", "LastWillPayload",
             "LastWillQos", "LastWillRetain" })
        if (el->Attribute(name) != nullptr)
            f.add(Level::Note, el,
                cat(name,
                    " is not used by a SPARKPLUG session: its topics, QoS, will and clean session are the "
                    "standard's"));
}

void checkMetrics(const Sources& src, int s, Findings& f)
{
    // Maps each metric name to the table index of the first tag of this session that has it.
    std::map<std::string, int> firstOf;
    int count = 0;
    for (int t = 0; t < tagCount(); ++t) {
        const MqttTagInfo& tag = g_mqttTagArr[t];
        if (tag.sessionIndex != s)
            continue;
        ++count;
        // A tag without a name goes by its JSON path, so a named tag can clash with an unnamed one
        // whose path reads the same.
        const std::string name = tag.name[0] != '\0' ? tag.name : tag.jsonPath;
        if (name == kSparkplugBdSeqMetric || name == kSparkplugRebirthMetric)
            f.add(Level::Warning, src.tags[t],
                cat("metric name ", quoted(name), " is the node's own: hosts cannot tell the tag from it"));
        // emplace leaves an existing entry alone, so with tags 3, 5 and 9 all called Temp, the
        // warnings on 5 and 9 both give the line of tag 3.
        const auto seen = firstOf.emplace(name, t);
        if (!seen.second)
            f.add(Level::Warning, src.tags[t],
                cat("metric name ", quoted(name), " is already the tag at line ",
                    src.tags[seen.first->second]->GetLineNum(), ": commands by that name reach that tag only"));
        // Types 1 to 12 pass. Anything else, such as 0 or 13, still becomes a metric, and the note
        // names the datatype it falls back to.
        if (tag.type < 1 || tag.type > 12)
            f.add(Level::Note, src.tags[t],
                cat("Type ", tag.type, " selects no datatype: the metric is a ",
                    sparkplugDataTypeName(sparkplugDataTypeOfTagType(tag.type))));
    }
    if (count == 0)
        f.add(Level::Warning, src.sessions[s], "is a Sparkplug node without tags: its births carry no metrics");
}

} // namespace

void checkSparkplug(const Sources& src, Findings& f)
{
    for (int i = 0; i < sessionCount(); ++i) {
        const MqttSessionInfo& s = g_sessions[i];
        const tinyxml2::XMLElement* el = src.sessions[i];
        if (s.payload != PayloadKind::Sparkplug)
            continue;
        // Must come before the identity checks, which hold for nodes only.
        if (!isSparkplugNode(i)) {
            f.add(Level::Warning, el,
                "PayloadType SPARKPLUG on a session that does not publish: it reads each payload as one plain "
                "number");
            continue;
        }
        checkIdentityPart(el, "GroupId", s.sparkplug.groupId, true, f);
        checkIdentityPart(el, "EdgeNodeId", s.sparkplug.edgeNodeId, true, f);
        checkIdentityPart(el, "PrimaryHostId", s.sparkplug.primaryHostId, false, f);
        checkOverridden(el, f);
        checkMetrics(src, i, f);
    }
}

} // namespace configcheck
