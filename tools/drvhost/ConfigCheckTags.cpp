// Whether each session's tags can be carried by its payloads: what a
// publishing session leaves out or overwrites, what a subscribing session
// can never find.
#include <tinyxml2.h>

#include <algorithm>

#include "ConfigCheckModel.h"
#include <cmath>
#include <cstdlib>

#include "config/MqttGlobals.h"
#include "payload/JsonNode.h"
#include "payload/JsonPath.h"

namespace configcheck
{

namespace
{

// The tags of every session, each list in table order.
std::vector<std::vector<int>> tagsBySession()
{
    // One list for each session, indexed like g_sessions; a session without tags keeps an empty
    // list.
    std::vector<std::vector<int>> lists(sessionCount());
    // Unbound tags have a negative index, which would run outside the vector, so they are left to
    // checkBindings. Walking the table upwards keeps each list in table order, and checkPublishing
    // relies on that when it calls tags[0] the first tag.
    for (int t = 0; t < tagCount(); ++t)
        if (g_mqttTagArr[t].sessionIndex >= 0)
            lists[g_mqttTagArr[t].sessionIndex].push_back(t);
    return lists;
}

// The candidates from which referenceHint picks a name to suggest for a Session that matches
// nothing.
std::vector<std::string> sessionNames()
{
    std::vector<std::string> names;
    for (int s = 0; s < sessionCount(); ++s)
        names.push_back(g_sessions[s].name);
    return names;
}

void checkBindings(const Sources& src, Findings& f)
{
    for (int t = 0; t < tagCount(); ++t) {
        if (g_mqttTagArr[t].sessionIndex >= 0)
            continue;
        // The name is read from the XML because the tag table is only asked for an index here.
        // Attribute returns null when the tag has no Session, so an empty text stands in for it.
        const char* name = src.tags[t]->Attribute("Session");
        f.add(Level::Warning, src.tags[t],
            cat("Session ", quoted(name ? name : ""), " names no session: the tag is never published or updated",
                referenceHint(name ? name : "", sessionNames())));
    }
}

// A tag's JSON path split into its keys, with the tag's index in g_mqttTagArr.
struct PathEntry {
    std::vector<std::string> keys;
    int tag;
};

// Two tags at one path keep only the later one's value; a path that another
// extends becomes an object and loses its own value. After sorting, each
// losing tag sits right before a path that beats it.
void checkPathCollisions(const Sources& src, const std::vector<int>& tags, Findings& f)
{
    std::vector<PathEntry> paths;
    // Tags with an empty path stay out, since an empty key list would count as a prefix of any
    // path. checkEmptyPaths reports them.
    for (int t : tags) {
        std::vector<std::string> keys = splitJsonPath(g_mqttTagArr[t].jsonPath);
        if (!keys.empty())
            paths.push_back(PathEntry { std::move(keys), t });
    }
    // Whole keys are compared, not the path text, so everything that extends [a] follows it
    // directly: [a], [a, b], [a-b]. Equal paths are ordered by table index, which puts the tag
    // that wins last. With [a, b] on tags 1 and 4 and [a] on tag 2, the order is 2, 1, 4: tag 2 is
    // reported as a prefix, tag 1 as overwritten, and tag 4 keeps its value.
    std::sort(paths.begin(), paths.end(),
        [](const PathEntry& a, const PathEntry& b) { return a.keys != b.keys ? a.keys < b.keys : a.tag < b.tag; });
    // Written as k + 1 < size() because size() - 1 would wrap around to a huge number for an empty
    // list.
    for (size_t k = 0; k + 1 < paths.size(); ++k) {
        const PathEntry& mine = paths[k];
        const PathEntry& next = paths[k + 1];
        // The second range is cut to the shorter length, so it never runs past next's end. When
        // mine is the longer one the two ranges differ in length, and std::equal returns false.
        const bool isPrefix = std::equal(mine.keys.begin(), mine.keys.end(), next.keys.begin(),
            next.keys.begin() + std::min(mine.keys.size(), next.keys.size()));
        if (!isPrefix)
            continue;
        const MqttTagInfo& other = g_mqttTagArr[next.tag];
        const std::string by = cat("tag ", quoted(other.name), " (line ", src.tags[next.tag]->GetLineNum(), ")");
        // A prefix of the same length is the same path; a shorter one is a parent of the other.
        if (mine.keys.size() == next.keys.size())
            f.add(Level::Warning, src.tags[mine.tag],
                cat("JSON path ", quoted(g_mqttTagArr[mine.tag].jsonPath), " is also the path of ", by,
                    ", later in the file: this tag's value is overwritten and never published"));
        else
            f.add(Level::Warning, src.tags[mine.tag],
                cat("JSON path ", quoted(g_mqttTagArr[mine.tag].jsonPath), " is a prefix of ", quoted(other.jsonPath),
                    " of ", by, ": the key becomes an object and this value is lost"));
    }
}

void checkEmptyPaths(const Sources& src, const std::vector<int>& tags, const char* consequence, Findings& f)
{
    for (int t : tags)
        if (splitJsonPath(g_mqttTagArr[t].jsonPath).empty())
            f.add(Level::Warning, src.tags[t], cat("has no JSON path in a JSON session: ", consequence));
}

// The fewest significant digits that give `value` back exactly.
int digitsNeeded(double value)
{
    // Tries each precision from the lowest up and parses the text back; the exact comparison is
    // the point of it. For 0.25 one digit is not enough and two are, so the result is 2.
    // kMaxPrecision itself is not tried but returned when all lower ones fail.
    for (int p = 1; p < kMaxPrecision; ++p)
        if (std::strtod(formatNumber(value, p).c_str(), nullptr) == value)
            return p;
    return kMaxPrecision;
}

// A published Init value that the session's precision rounds: the host's
// first value already goes out changed, and so will others like it.
void checkPrecision(const Sources& src, int s, const std::vector<int>& tags, Findings& f)
{
    const MqttSessionInfo& session = g_sessions[s];
    for (int t : tags) {
        const double init = g_mqttTagArr[t].initValue;
        // NaN compares unequal even to itself, so no number of digits could give it back;
        // infinities have no digits to round.
        if (!std::isfinite(init))
            continue;
        const int needed = digitsNeeded(init);
        // For example, 3.14159 needs 6 digits: a session with 4 sends 3.142 and gets the note, one
        // with 6 or more does not.
        if (needed <= session.precision)
            continue;
        f.add(Level::Note, src.tags[t],
            cat("Init ", formatNumber(init, kMaxPrecision), " goes out as ", formatNumber(init, session.precision),
                " with the session's ", session.precision, " significant digits; Precision=\"", needed,
                "\" on the session (or in <Defaults>) keeps it"));
    }
}

void checkPublishing(const Sources& src, int s, const std::vector<int>& tags, Findings& f)
{
    const MqttSessionInfo& session = g_sessions[s];
    checkPrecision(src, s, tags, f);
    const bool raw = session.payload == PayloadKind::Raw;
    if (session.payload == PayloadKind::Sparkplug)
        return; // its metrics are checked by checkSparkplug
    // Must come before the RAW branch, which reads tags[0].
    if (tags.empty()) {
        f.add(Level::Warning, src.sessions[s],
            raw ? "publishes, but has no tags: every publish is an empty message"
                : "publishes, but has no tags: every publish is the empty document {}");
        return;
    }
    // A RAW payload is a single value without keys, so the path checks further down do not apply
    // to it.
    if (raw) {
        if (tags.size() > 1)
            f.add(Level::Warning, src.sessions[s],
                cat("is RAW: only its first tag ", quoted(g_mqttTagArr[tags[0]].name), " (line ",
                    src.tags[tags[0]]->GetLineNum(), ") is published; its ", tags.size() - 1,
                    " other tag(s) never are"));
        return;
    }
    // Does not return: what goes out is a JSON document, so the tags' JSON paths matter here as
    // they do for a JSON session.
    if (session.payload == PayloadKind::Binary)
        f.add(Level::Warning, src.sessions[s],
            "publishes BINARY, but outbound payloads have no binary form: it sends a JSON document of its tags");
    checkEmptyPaths(src, tags, "it is left out of the published document", f);
    checkPathCollisions(src, tags, f);
}

void checkBinarySlices(const Sources& src, const std::vector<int>& tags, Findings& f)
{
    // Offset and length are judged separately, so one tag can get a finding for each.
    for (int t : tags) {
        const MqttTagInfo& tag = g_mqttTagArr[t];
        if (tag.byteOffset < 0)
            f.add(Level::Warning, src.tags[t],
                cat("ByteOffset ", tag.byteOffset, " is negative: the tag always reads 0"));
        // Lengths 1 to 8 pass. With a Length of 12, the last 4 bytes of the slice have no effect.
        if (tag.length <= 0)
            f.add(Level::Warning, src.tags[t],
                cat("Length ", tag.length, " in a BINARY session: the tag always reads 0"));
        else if (tag.length > 8)
            f.add(Level::Warning, src.tags[t],
                cat("Length ", tag.length, " is more than 8: only the first 8 bytes of the slice count"));
    }
}

// Only JSON and BINARY tags say where in the payload their value sits. Other kinds are read as one
// number, so there is no locator to check.
void checkSubscribing(const Sources& src, int s, const std::vector<int>& tags, Findings& f)
{
    const MqttSessionInfo& session = g_sessions[s];
    if (session.payload == PayloadKind::Json)
        checkEmptyPaths(src, tags, "its value is never found in a payload", f);
    else if (session.payload == PayloadKind::Binary)
        checkBinarySlices(src, tags, f);
}

} // namespace

void checkTags(const Sources& src, Findings& f)
{
    // Covers the tags that tagsBySession leaves out, so each tag is either reported here or handed
    // on with its session.
    checkBindings(src, f);
    const std::vector<std::vector<int>> lists = tagsBySession();
    for (int s = 0; s < sessionCount(); ++s) {
        if (g_sessions[s].dir == SessionDirection::Publish)
            checkPublishing(src, s, lists[s], f);
        else if (g_sessions[s].dir == SessionDirection::Subscribe)
            checkSubscribing(src, s, lists[s], f);
    }
}

} // namespace configcheck
