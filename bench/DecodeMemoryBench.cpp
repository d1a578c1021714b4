// Memory that decoding one large inbound message takes, per payload byte:
// the peak while the message is decoded and what the process still holds
// once it is done, for a payload of nothing but quotes, one of nothing but
// the tags' key, and an ordinary document.
//
//   decode_memory_bench [MiB]     (default 64)
//
// Each payload is decoded in a child process of its own, so that one case's
// peak is not another's starting point. Resident sizes come from
// /proc/self/status; the payload itself (built before the baseline is
// taken) is not counted. Prints one Markdown table row per case.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/TempFiles.h"
#include "config/DriverXmlLoader.h"
#include "config/MqttGlobals.h"
#include "payload/InboundDecode.h"
#include "tags/TagQueues.h"

namespace
{

// VmRSS or VmHWM in bytes.
long long statusBytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atoll(line.c_str() + n + 1) * 1024;
    return -1;
}

// Peak resident size back to the current one, so the next peak is this
// case's own.
void resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

std::string repeatTo(const std::string& piece, size_t bytes, const std::string& head, const std::string& tail)
{
    std::string s = head;
    s.reserve(bytes + piece.size() + tail.size());
    while (s.size() + tail.size() < bytes)
        s += piece;
    return s + tail;
}

std::string ordinaryDocument(size_t bytes)
{
    std::string doc = "{";
    doc.reserve(bytes + 64);
    for (int i = 0; doc.size() + 16 < bytes; ++i) {
        doc += "\"k";
        doc += std::to_string(i);
        doc += "\":";
        doc += std::to_string(i);
        doc += ',';
    }
    return doc + "\"v\":1}";
}

std::string payloadOf(const std::string& kind, size_t bytes)
{
    if (kind == "quote-only")
        return std::string(bytes, '"');
    if (kind == "key-only")
        return repeatTo("\"v\":1,", bytes, "{", "\"v\":2}");
    return ordinaryDocument(bytes);
}

const char* kConfig = "<Options><Drv LogLevel=\"4\"/><BrokerList/><SessionList>"
                      "<Session Name=\"S\" Direction=\"SUB\" PayloadType=\"JSON\"/></SessionList><Tags>"
                      "<Tag Name=\"v\" Session=\"S\" JSONPath=\"v\"/><Tag Name=\"w\" Session=\"S\" JSONPath=\"a.w\"/>"
                      "</Tags></Options>";

// The child's work: load the session, decode the payload once, report.
int measure(const std::string& kind, size_t bytes, int out)
{
    if (!loadDriverXML(testcommon::TempFile(kConfig).path()))
        return 1;
    replaceTagQueues(tagCount());
    const std::string payload = payloadOf(kind, bytes);
    resetPeak();
    const long long before = statusBytes("VmRSS");
    applyPayloadToSession(0, payload.data(), static_cast<int>(payload.size()));
    const long long peak = statusBytes("VmHWM");
    const long long after = statusBytes("VmRSS");
    char row[256];
    const double size = static_cast<double>(payload.size());
    const int n
        = std::snprintf(row, sizeof row, "| %s | %zu | %.2f | %.0f | %.2f | %.0f |\n", kind.c_str(), payload.size(),
            (peak - before) / size, (peak - before) / 1048576.0, (after - before) / size, (after - before) / 1048576.0);
    return write(out, row, static_cast<size_t>(n)) == n ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const size_t bytes = mib << 20;
    std::printf(
        "| payload | bytes | peak per byte | peak MiB | kept per byte | kept MiB |\n|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    int status = 0;
    for (const char* kind : { "quote-only", "key-only", "ordinary" }) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(measure(kind, bytes, STDOUT_FILENO));
        int rc = 0;
        if (pid < 0 || waitpid(pid, &rc, 0) != pid || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
            std::fprintf(stderr, "%s: the measuring child failed\n", kind);
            status = 1;
        }
    }
    return status;
}
