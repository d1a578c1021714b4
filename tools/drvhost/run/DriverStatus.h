// The plug-in's status function (mqttDriverStatus, docs/status.md) as
// `drvhost run` shows it: per-session counter lines for the `status` command
// and the screen's footer, and the whole document for --status-json.
#pragma once

#include <string>
#include <vector>

namespace drvrun
{

// int mqttDriverStatus(int session, char* out, int capacity)
using StatusFn = int (*)(int, char*, int);

// Null `fn` (a plug-in without the function) answers nothing. The run's
// main thread only.
class DriverStatus
{
public:
    explicit DriverStatus(StatusFn fn)
        : fn_(fn)
    {
    }

    bool available() const { return fn_ != nullptr; }

    // The whole document, or empty.
    std::string document() const;

    // One line per session: "session NAME DIRECTION connected|not-connected
    // broker=B (host:port) connectedMs=N key=value ... [sfKey=value ...]
    // [lastError="..."]", the sf words only for a session that buffers;
    // with `changedOnly`, the counters that are not 0 only.
    std::vector<std::string> sessionLines(bool changedOnly) const;

    // Replaces `path` with the document (written beside it, then renamed,
    // so a reader never sees half a document). False, with a reason, when
    // the file cannot be written or the plug-in has no status function.
    bool writeDocument(const std::string& path, std::string& error) const;

private:
    std::string call(int session) const;

    StatusFn fn_;
};

// The string member `key` of a flat JSON object's text, unescaped; empty
// when absent. The number member, 0 when absent. Exposed for their tests.
std::string jsonTextMember(const std::string& json, const std::string& key);
unsigned long long jsonNumberMember(const std::string& json, const std::string& key);

} // namespace drvrun
