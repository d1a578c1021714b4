#include "OfflineCodec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "SparkplugCodecTool.h"
#include "StderrSilenced.h"
#include "TagTable.h"
#include "config/MqttGlobals.h"
#include "config/NameLookup.h"
#include "config/SessionWords.h"
#include "config/TagValue.h"
#include "driver/ConfigurationLoad.h"
#include "payload/BinaryDecode.h"
#include "payload/InboundDecode.h"
#include "payload/JsonPath.h"
#include "payload/NumberText.h"
#include "payload/SessionPayload.h"
#include "payload/SessionPlans.h"
#include "tags/TagQueues.h"

namespace
{

// The driver's loader never reports failure, so the file is read once on its
// own first to tell a broken file from an empty one.
bool loadConfigOffline(const std::string& path, std::ostream& err)
{
    TagTable probe;
    std::string why;
    if (!probe.load(path, why)) {
        err << "drvhost: " << why << "\n";
        return false;
    }
    gLogger.init("drvhost", OrvikLogger::Error);
    {
        StderrSilenced quiet;
        loadConfiguration(path);
    }
    gLogger.init("drvhost", OrvikLogger::Error);
    replaceTagQueues(tagCount());
    return true;
}

int resolveSession(const std::string& word, std::ostream& err)
{
    int index = -1;
    if (parseIndexWord(word, index) && index < sessionCount())
        return index;
    index = findSessionIndex(word);
    if (index < 0)
        err << "drvhost: no session '" << word << "' in the configuration\n";
    return index;
}

bool requireDirection(int s, const char* direction, std::ostream& err)
{
    if (g_sessions[s].dir == directionOfWord(direction))
        return true;
    err << "drvhost: session '" << g_sessions[s].name << "' has Direction=\"" << g_sessions[s].direction << "\", not "
        << direction << "\n";
    return false;
}

bool readPayload(const std::string& file, std::string& bytes, std::ostream& err)
{
    if (file == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        err << "drvhost: cannot read payload file '" << file << "'\n";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The decoder queues a copy of every value it finds and nothing else, so a
// non-empty queue is the driver's own verdict that the payload carried the
// tag. Emptying it keeps the verdict per payload.
bool takeQueued(int k)
{
    const bool found = !g_tagBuffers[static_cast<size_t>(k)].empty();
    g_tagBuffers[static_cast<size_t>(k)].clear();
    return found;
}

// True when the payload gave the tag a value.
bool reportTag(int k, PayloadKind payloadKind, const std::string& payload, std::ostream& out)
{
    const MqttTagInfo& t = g_mqttTagArr[k];
    const bool found = takeQueued(k);
    const ExternTagData d = loadTagData(t);
    out << "  " << k << " " << nameToken(t.name) << " value=" << formatValue(d.value)
        << " quality=" << qualityToken(d.quality);
    if (!found) {
        const std::string why = locatorMiss(payloadKind, t, payload);
        out << " reason=\"" << (why.empty() ? "not found" : why) << "\"";
    }
    out << "\n";
    return found;
}

// The number of the session's tags that the payload gave no value.
int applyAndReport(int s, const std::string& file, const std::string& payload, std::ostream& out)
{
    const MqttSessionInfo& session = g_sessions[s];
    out << "payload " << nameToken(file) << ": " << payload.size() << " bytes, session " << nameToken(session.name)
        << " (" << session.payloadType << ")\n";
    applyPayloadToSession(s, payload.data(), static_cast<int>(payload.size()));
    int shown = 0;
    int missed = 0;
    for (int k = 0; k < tagCount(); ++k) {
        if (g_mqttTagArr[k].sessionIndex != s)
            continue;
        missed += reportTag(k, session.payload, payload, out) ? 0 : 1;
        ++shown;
    }
    if (shown == 0)
        out << "  (the session has no tags)\n";
    return missed;
}

std::string jsonMiss(const std::string& path, const std::string& payload)
{
    double value = 0;
    switch (findJsonPathValue(payload, path, value)) {
    case PathMiss::None:
        return "";
    case PathMiss::EmptyPath:
        return "empty path";
    case PathMiss::KeyNotFound:
        return "key not found";
    case PathMiss::NotANumber:
        return "not a number";
    }
    return "";
}

// Any payload type but JSON and BINARY is one number, read up to its first NUL.
std::string wholeNumberMiss(const std::string& payload)
{
    double value = 0;
    return parseNumberText(payload.c_str(), value) ? "" : "not a number";
}

} // namespace

std::string locatorMiss(PayloadKind payloadKind, const MqttTagInfo& tag, const std::string& payload)
{
    if (payloadKind == PayloadKind::Json)
        return jsonMiss(tag.jsonPath, payload);
    if (payloadKind == PayloadKind::Binary)
        return binarySliceInPayload(static_cast<int>(payload.size()), tag.byteOffset, tag.length)
            ? ""
            : "slice outside the payload";
    return wholeNumberMiss(payload);
}

int runDecode(const std::string& config, const std::string& session, const std::vector<std::string>& payloadFiles,
    std::ostream& out, std::ostream& err)
{
    if (!loadConfigOffline(config, err))
        return 1;
    const int s = resolveSession(session, err);
    if (s < 0)
        return 1;
    // A Sparkplug node's own messages and the commands it takes.
    const bool sparkplug
        = g_sessions[s].dir == SessionDirection::Publish && g_sessions[s].payload == PayloadKind::Sparkplug;
    if (!sparkplug && !requireDirection(s, "SUB", err))
        return 1;
    // Every file is read before anything is printed, so a missing one fails
    // the command instead of leaving half a report.
    std::vector<std::string> payloads(payloadFiles.size());
    for (size_t i = 0; i < payloadFiles.size(); ++i)
        if (!readPayload(payloadFiles[i], payloads[i], err))
            return 1;
    // A script learns from the status whether every tag was found.
    int missed = 0;
    for (size_t i = 0; i < payloadFiles.size(); ++i) {
        if (sparkplug)
            reportSparkplugPayload(s, payloadFiles[i], payloads[i], out);
        else
            missed += applyAndReport(s, payloadFiles[i], payloads[i], out);
    }
    if (missed == 0)
        return 0;
    out.flush();
    err << "drvhost: decode: " << missed << " tag value(s) not found in the payloads\n";
    return 1;
}

int runEncode(
    const std::string& config, const std::string& session, int precision, std::ostream& out, std::ostream& err)
{
    if (!loadConfigOffline(config, err))
        return 1;
    const int s = resolveSession(session, err);
    if (s < 0 || !requireDirection(s, "PUB", err))
        return 1;
    if (g_sessions[s].payload == PayloadKind::Sparkplug) {
        printSparkplugEncode(s, out);
        return 0;
    }
    std::shared_ptr<const SessionPlans> keep;
    out << buildSessionPayload(s, sessionPlan(s, keep), precision > 0 ? precision : g_sessions[s].precision) << "\n";
    return 0;
}
