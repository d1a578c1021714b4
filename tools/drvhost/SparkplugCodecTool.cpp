/*
 * Shows Sparkplug payloads as text, in both directions. A captured payload is decoded, each metric
 * is matched to a tag through the session's node model, and the same bytes are then read as a node
 * command to list the writes it would cause. For encoding, the session's samples are built into
 * birth, data and death messages, and each is printed decoded and as hex. Both paths read the
 * session from the global tables, which must be loaded first.
 */
#include "SparkplugCodecTool.h"

#include <ostream>

#include "TagTable.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "payload/SparkplugCodec.h"
#include "payload/SparkplugPayloads.h"

namespace
{

std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0..15; a negative char would index before the digits.
    // Byte 0xAB gives "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The tag a metric of the payload names, as a command would resolve it.
const SparkplugNodeMetric* tagOf(const SparkplugNodeModel& model, const SparkplugMetric& m)
{
    // A name takes precedence: if it matches no tag, the alias is not tried. A metric with neither
    // gives null.
    if (m.hasName)
        return model.byName(m.name);
    return m.hasAlias ? model.byAlias(m.alias) : nullptr;
}

void printMessage(const char* type, const MqttSessionInfo& s, const std::string& payload, std::ostream& out)
{
    out << type << " " << sparkplugNodeTopic(s.sparkplug.groupId, type, s.sparkplug.edgeNodeId) << " ("
        << payload.size() << " bytes)\n";
    SparkplugPayload p;
    std::string why;
    // The hex line below is printed even when the payload does not decode.
    if (decodeSparkplug(payload.data(), payload.size(), p, why))
        out << describeSparkplug(p);
    out << "hex " << hexOf(payload) << "\n";
}

} // namespace

void reportSparkplugPayload(int s, const std::string& file, const std::string& payload, std::ostream& out)
{
    const MqttSessionInfo& session = g_sessions[s];
    out << "payload " << nameToken(file) << ": " << payload.size() << " bytes, session " << nameToken(session.name)
        << " (SPARKPLUG)\n";
    SparkplugPayload p;
    std::string why;
    if (!decodeSparkplug(payload.data(), payload.size(), p, why)) {
        out << "  not a Sparkplug B payload: " << why << "\n";
        return;
    }
    const auto model = buildSparkplugModel(s);
    std::string text = describeSparkplug(p);
    // One metric per line, each followed by the tag it names.
    size_t metric = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        out << "  " << line;
        // The n-th line starting with "metric " is paired with p.metrics[n], so describeSparkplug
        // must keep printing one such line per metric, in payload order. Other lines pass through
        // unpaired.
        if (line.rfind("metric ", 0) == 0 && metric < p.metrics.size()) {
            const SparkplugNodeMetric* def = tagOf(*model, p.metrics[metric++]);
            if (def != nullptr)
                out << " -> tag " << def->tag << " " << nameToken(g_mqttTagArr[def->tag].name);
        }
        out << "\n";
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // Decoded from the raw bytes and only printed; no tag is written here.
    const SparkplugCommand cmd = decodeNodeCommand(*model, payload.data(), payload.size());
    out << "  as NCMD: " << cmd.writes.size() << " write(s)" << (cmd.rebirth ? ", rebirth" : "") << "\n";
    for (const SparkplugWrite& w : cmd.writes)
        out << "    write tag " << w.tag << " " << nameToken(g_mqttTagArr[w.tag].name) << " = " << formatValue(w.value)
            << "\n";
    for (const std::string& reason : cmd.ignored)
        out << "    ignored " << reason << "\n";
}

void printSparkplugEncode(int s, std::ostream& out)
{
    const MqttSessionInfo& session = g_sessions[s];
    const auto model = buildSparkplugModel(s);
    // One time is shared by the samples and all three messages.
    const int64_t now = mqttGetTime();
    const auto samples = sparkplugAllSamples(*model, now);
    printMessage("NBIRTH", session, encodeNodeBirth(*model, samples, 0, now), out);
    printMessage("NDATA", session, encodeNodeData(*model, samples, 1, now), out);
    printMessage("NDEATH", session, encodeNodeDeath(0, now), out);
}
