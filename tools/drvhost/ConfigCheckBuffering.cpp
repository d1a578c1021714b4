// Store and forward: whether each session's buffering attributes do what
// they seem to, and whether its spool file can be made and is its own.
#include <sys/stat.h>

#include <map>

#include "ConfigCheckModel.h"
#include "config/MqttGlobals.h"
#include "payload/JsonPath.h"
#include "session/OfflineSpool.h"

namespace configcheck
{

namespace
{

// Uses stat, which follows symbolic links, so a link to a folder counts as a folder. A failing
// stat, for a missing path or one that may not be searched, gives false.
bool isFolder(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, which does not follow links, so a dangling link exists here while isFolder says
// false. checkSpool then reports it as "not a folder" instead of as a path still to be made.
bool exists(const std::string& path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path)
{
    std::string p = path;
    // Trailing slashes go first, or "/var/spool/" would yield "/var/spool" instead of "/var". The
    // size test keeps "/" itself from becoming empty. A bare "spool" gives "." and "/spool" gives
    // "/".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

void checkSwitches(const MqttSessionInfo& s, const tinyxml2::XMLElement* el, Findings& f)
{
    const bool publishes = s.dir == SessionDirection::Publish;
    // This test and the next exclude each other through offlineBuffer. The spool test further down
    // stands apart, so one session can get two findings here.
    if (s.offline.bufferSize > 0 && s.offlineBuffer == 0)
        f.add(Level::Warning, el, "OfflineBufferSize is set but OfflineBuffer=\"0\" keeps buffering off");
    if (s.offline.bufferSize > 0 && s.offlineBuffer != 0 && !publishes)
        f.add(Level::Warning, el, "OfflineBufferSize has no effect: the session does not publish");
    if (!s.offline.spoolDir.empty() && !sessionBuffers(s))
        f.add(Level::Warning, el,
            "OfflineSpoolDir has no effect without buffering (a publishing session with OfflineBufferSize above 0 "
            "and OfflineBuffer not 0)");
}

void checkTimestampKey(const MqttSessionInfo& s, const tinyxml2::XMLElement* el, Findings& f)
{
    const std::string& key = s.offline.timestampKey;
    if (key.empty())
        return;
    if (s.dir != SessionDirection::Publish) {
        f.add(Level::Warning, el, "TimestampKey has no effect: the session does not publish");
        return;
    }
    if (s.payload == PayloadKind::Raw) {
        f.add(Level::Warning, el, "TimestampKey has no effect on RAW payloads");
        return;
    }
    // Tags sit in one table for all sessions, so the whole table is walked and filtered by
    // session. The first clash ends the search, which leaves one finding per session however many
    // tags clash.
    for (int t = 0; t < tagCount(); ++t) {
        if (g_mqttTagArr[t].sessionIndex != s.index)
            continue;
        const std::vector<std::string> keys = splitJsonPath(g_mqttTagArr[t].jsonPath);
        // Just the first key is compared: with TimestampKey "ts", keys "ts", "v" clash and keys
        // "v", "ts" do not. The empty test must come first, since front() on an empty vector is
        // undefined.
        if (!keys.empty() && keys.front() == key) {
            f.add(Level::Warning, el,
                cat("TimestampKey ", quoted(key), " is also the first key of tag ", quoted(g_mqttTagArr[t].name),
                    "'s JSONPath: the payload would carry that key twice"));
            return;
        }
    }
}

void checkSpool(
    const MqttSessionInfo& s, const tinyxml2::XMLElement* el, std::map<std::string, int>& files, Findings& f)
{
    if (!sessionBuffers(s) || s.offline.spoolDir.empty())
        return;
    const std::string& dir = s.offline.spoolDir;
    if (exists(dir) && !isFolder(dir)) {
        f.add(Level::Warning, el,
            cat("OfflineSpoolDir ", quoted(dir), " is not a folder: the session buffers in memory"));
        return;
    }
    // One missing level is accepted: for "/var/spool/drv" it is enough that "/var/spool" is a
    // folder.
    if (!exists(dir) && !isFolder(parentOf(dir))) {
        f.add(Level::Warning, el,
            cat("OfflineSpoolDir ", quoted(dir),
                " does not exist and cannot be created (the driver makes only its last level): the session "
                "buffers in memory"));
        return;
    }
    // The file is derived from the client id, with the name as fallback, so sessions with
    // different names can still collide.
    const std::string file = OfflineSpool::fileFor(dir, s.clientId.empty() ? s.name : s.clientId);
    if (exists(file) && isFolder(file))
        f.add(Level::Warning, el, cat("spool file ", quoted(file), " is a folder: the session buffers in memory"));
    // emplace leaves an existing entry alone, so a third session on the same file is also reported
    // against the first. Sessions that returned above claim no file.
    const auto seen = files.emplace(file, s.index);
    if (!seen.second)
        f.add(Level::Error, el,
            cat("shares its spool file ", quoted(file), " with Session ", quoted(g_sessions[seen.first->second].name),
                ": the second to start buffers in memory"));
}

} // namespace

void checkBuffering(const Sources& sources, Findings& findings)
{
    // Spool file to the index of the first session that claimed it. It must outlive the loop,
    // because checkSpool finds sharing by comparing a session with those before it.
    std::map<std::string, int> files;
    for (int i = 0; i < sessionCount(); ++i) {
        const MqttSessionInfo& s = g_sessions[i];
        const tinyxml2::XMLElement* el = sources.sessions[i];
        checkSwitches(s, el, findings);
        checkTimestampKey(s, el, findings);
        checkSpool(s, el, files, findings);
    }
}

} // namespace configcheck
