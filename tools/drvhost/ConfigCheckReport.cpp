// The two forms of the check's report: readable text and one JSON object.
// Passwords are never written, only whether one is set.
#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "ConfigCheckModel.h"
#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"
#include "config/TlsResolution.h"
#include "payload/SparkplugDataType.h"
#include "session/OfflineSpool.h"
#include "session/ServerUri.h"

namespace configcheck
{

namespace
{

// The text is the prefix of a finding in the text report and the "level" value in the JSON report,
// so a change here alters both outputs. The return after the switch covers a value that is none of
// the three enumerators, which then counts as an error.
const char* levelName(Level level)
{
    switch (level) {
    case Level::Note:
        return "note";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    }
    return "error";
}

// The URI the session thread connects to (WebSockets included).
std::string uriOf(const MqttBrokerInfo& b, bool tls) { return serverUri(b, tls); }

// A session without a ClientId goes by its Name. Both reports and the spool file name take the id
// from here, so that they agree with one another.
std::string clientIdOf(const MqttSessionInfo& s) { return s.clientId.empty() ? s.name : s.clientId; }

// Gives the JSON report an empty string or three asterisks, so a reader of the report can tell
// whether a password is set by testing for an empty value. The length of the real password does
// not show either.
const char* maskedPassword(const MqttSessionInfo& s) { return s.password.empty() ? "" : "***"; }

// The element vectors run parallel to the global tables: entry i has to be the XML element that
// record i was loaded from. The index is not checked, so it must come from a loop over the
// matching count.
int lineOf(const std::vector<const tinyxml2::XMLElement*>& elements, int i) { return elements[i]->GetLineNum(); }

// Scans the whole tag table for one session and returns table indexes in ascending order. A
// session index that no tag refers to gives an empty vector.
std::vector<int> tagsOf(int session)
{
    std::vector<int> tags;
    for (int t = 0; t < tagCount(); ++t)
        if (g_mqttTagArr[t].sessionIndex == session)
            tags.push_back(t);
    return tags;
}

// ---- text ----

std::string whySessionIdles(const MqttSessionInfo& s)
{
    // Each reason is its own case and there is no default, so a compiler can warn when SessionIdle
    // gains an enumerator. Runs leaves the switch and ends at the "yes" below.
    switch (sessionIdleReason(s)) {
    case SessionIdle::Disabled:
        return "no (disabled)";
    case SessionIdle::NoBroker:
        return "no (its broker does not exist)";
    case SessionIdle::BrokerDisabled:
        return "no (its broker is disabled)";
    case SessionIdle::Runs:
        break;
    }
    return "yes";
}

std::string publishModeText(const MqttSessionInfo& s)
{
    // Every value other than 0 and 1 is reported as mode 2 with its interval, so this relies on
    // the loaded mode already being within 0 to 2.
    switch (s.publishMode) {
    case 0:
        return "0 (when the host writes a tag)";
    case 1:
        return "1 (when a tag changed)";
    default:
        return cat("2 (every ", s.publishInterval, " s)");
    }
}

// Says where in a payload the tag's value is found. That depends on the direction and payload kind
// of its session, so the order of the tests matters: the two publishing cases have to be settled
// before the subscribing ones at the end.
std::string tagLocator(const MqttSessionInfo* s, const MqttTagInfo& t)
{
    const std::string path = cat("path ", quoted(t.jsonPath));
    const std::string slice = cat("offset ", t.byteOffset, " length ", t.length);
    // Without a session the payload kind is unknown, so both the path and the byte slice are
    // shown.
    if (s == nullptr)
        return path + ", " + slice;
    // A Sparkplug publisher names the metric's data type, which is derived from the tag's type;
    // neither path nor slice plays a part.
    if (s->dir == SessionDirection::Publish && s->payload == PayloadKind::Sparkplug)
        return cat("metric ", sparkplugDataTypeName(sparkplugDataTypeOfTagType(t.type)));
    if (s->dir == SessionDirection::Publish)
        return s->payload == PayloadKind::Raw ? "the whole payload" : path;
    // From here on the session does not publish. JSON is addressed by path and BINARY by offset
    // and length, while the remaining kinds are shown as one value that fills the payload.
    if (s->payload == PayloadKind::Json)
        return path;
    return s->payload == PayloadKind::Binary ? slice : "the whole payload";
}

void writeBrokersText(const Sources& src, std::ostream& out)
{
    out << "\nBrokers (" << brokerCount() << ")\n";
    for (int i = 0; i < brokerCount(); ++i) {
        const MqttBrokerInfo& b = g_brokers[i];
        out << "  [" << i << "] " << quoted(b.name) << " " << b.role;
        // FailoverOf is printed just for the exact role SECONDARY, the same spelling the schema
        // check demands. With another role the attribute stays out of the text, though the JSON
        // report still carries it.
        if (b.role == "SECONDARY")
            out << " of " << quoted(b.failoverOf);
        out << " " << b.host << ":" << b.port << ", TLS " << (b.tlsEnable != 0 ? "on" : "off") << ", keep-alive "
            << b.keepAlive << " s, reconnect " << b.reconnectInterval << " s"
            << (b.protocolVersion == 5 ? ", MQTT 5" : "") << (b.enable == 0 ? ", disabled" : "") << " (line "
            << lineOf(src.brokers, i) << ")\n";
    }
}

// Continues the line that writeChainText has begun with the broker's URI, hence the leading commas
// and the missing line end. With TLS off nothing is added, even if certificates are configured.
void writeTlsText(const ResolvedTls& tls, std::ostream& out)
{
    if (!tls.useTls)
        return;
    // An empty CaCert is spelled out because it has a meaning of its own: the server is checked
    // against the system's trust store.
    out << ", CaCert " << (tls.caCert.empty() ? "(system trust store)" : quoted(tls.caCert));
    if (!tls.clientCert.empty())
        out << ", ClientCert " << quoted(tls.clientCert);
    if (!tls.clientKey.empty())
        out << ", ClientKey " << quoted(tls.clientKey);
    if (!tls.clientKeyPassword.empty())
        out << ", ClientKeyPassword ***";
}

void writeChainText(int i, std::ostream& out)
{
    // The chain holds broker indexes in the order they are listed here. The number before the dot
    // is the position in the chain from 1, the one in brackets the index in the broker table: "2.
    // [0]" is the second choice, broker 0.
    const std::vector<int> chain = sessionBrokerChain(i);
    out << "      broker chain:" << (chain.empty() ? " (empty)" : "") << "\n";
    int step = 1;
    for (int b : chain) {
        // TLS is resolved for this pair of session and broker, so one broker can show different
        // certificates, or a different URI, under two sessions.
        const ResolvedTls tls = resolveTls(g_sessions[i], g_brokers[b]);
        out << "        " << step++ << ". [" << b << "] " << quoted(g_brokers[b].name) << " "
            << uriOf(g_brokers[b], tls.useTls);
        writeTlsText(tls, out);
        out << "\n";
    }
}

void writeSessionTagsText(const Sources& src, int i, std::ostream& out)
{
    const std::vector<int> tags = tagsOf(i);
    out << "      tags (" << tags.size() << "):\n";
    for (int t : tags)
        out << "        [" << t << "] " << quoted(g_mqttTagArr[t].name) << " "
            << tagLocator(&g_sessions[i], g_mqttTagArr[t]) << " (line " << lineOf(src.tags, t) << ")\n";
}

// Where a buffering session keeps what it cannot send.
std::string bufferText(const MqttSessionInfo& s)
{
    // Called for sessions that buffer. The spool file is derived from the effective client id, so
    // a session without a ClientId gets a file based on its Name, and renaming such a session
    // changes the file shown here.
    std::string text = std::to_string(s.offline.bufferSize) + " payloads, ";
    text += s.offline.spoolDir.empty() ? std::string("in memory")
                                       : "spool " + quoted(OfflineSpool::fileFor(s.offline.spoolDir, clientIdOf(s)));
    if (!s.offline.timestampKey.empty())
        text += ", sample time under " + quoted(s.offline.timestampKey);
    return text;
}

void writeSessionText(const Sources& src, int i, std::ostream& out)
{
    // Prints the session even when it does not run; the "runs" line then gives the reason. The
    // optional lines below appear when their setting has an effect or is filled in.
    const MqttSessionInfo& s = g_sessions[i];
    out << "  [" << i << "] " << quoted(s.name) << " " << s.direction << " " << quoted(s.topic) << ", " << s.payloadType
        << ", QoS " << s.qos << ", retain " << s.retain << " (line " << lineOf(src.sessions, i) << ")\n";
    out << "      runs: " << whySessionIdles(s) << "\n";
    // A limit of 0 or less prints nothing.
    if (s.maxPayloadSize > 0)
        out << "      payloads over " << s.maxPayloadSize << " bytes are not decoded\n";
    // Publish mode and precision apply to outgoing values, so a subscribing session does not show
    // them.
    if (s.dir == SessionDirection::Publish)
        out << "      publish mode " << publishModeText(s) << ", numbers with " << s.precision
            << " significant digits\n";
    if (isSparkplugNode(i))
        out << "      sparkplug group " << quoted(s.sparkplug.groupId) << ", edge node "
            << quoted(s.sparkplug.edgeNodeId) << ", primary host "
            << (s.sparkplug.primaryHostId.empty() ? "(none)" : quoted(s.sparkplug.primaryHostId)) << "\n";
    out << "      client id " << quoted(clientIdOf(s)) << ", username "
        << (s.username.empty() ? "(none)" : quoted(s.username)) << ", password "
        << (s.password.empty() ? "(none)" : "***") << "\n";
    if (sessionBuffers(s))
        out << "      offline buffer: " << bufferText(s) << "\n";
    if (!s.lastWillTopic.empty())
        out << "      last will on " << quoted(s.lastWillTopic) << ", QoS " << s.lastWillQos << ", retain "
            << s.lastWillRetain << "\n";
    // The chain and the tags come last because each is a block of several lines, indented under
    // the session.
    writeChainText(i, out);
    writeSessionTagsText(src, i, out);
}

void writeUnboundTagsText(const Sources& src, std::ostream& out)
{
    // Collected first, so that the heading can state the count and is left out altogether when
    // every tag has a session. A negative sessionIndex marks a tag whose session was not found or
    // not given; the name it asked for is printed to help find a misspelling.
    std::vector<int> unbound;
    for (int t = 0; t < tagCount(); ++t)
        if (g_mqttTagArr[t].sessionIndex < 0)
            unbound.push_back(t);
    if (unbound.empty())
        return;
    out << "\nTags without a session (" << unbound.size() << ")\n";
    for (int t : unbound)
        out << "  [" << t << "] " << quoted(g_mqttTagArr[t].name) << " session " << quoted(g_mqttTagArr[t].session)
            << ", " << tagLocator(nullptr, g_mqttTagArr[t]) << " (line " << lineOf(src.tags, t) << ")\n";
}

void writeTablesText(const Sources& src, std::ostream& out)
{
    // Brokers come before sessions because the chain lines refer to them by index. Bound tags
    // appear under their sessions, so the final call adds those that would otherwise be missing
    // from the text.
    writeBrokersText(src, out);
    out << "\nSessions (" << sessionCount() << ")\n";
    for (int i = 0; i < sessionCount(); ++i)
        writeSessionText(src, i, out);
    out << "\nTags: " << tagCount() << " in all, listed with their sessions\n";
    writeUnboundTagsText(src, out);
}

// ---- JSON ----

// Writes one JSON value at a time and puts the commas between members.
class JsonOut
{
public:
    // Keeps a reference to the stream, which therefore has to outlive this object. Nothing is
    // buffered: each call writes at once, so calls must be made in document order.
    explicit JsonOut(std::ostream& out)
        : out_(out)
    {
    }

    // A bracket is itself a value, so it first settles the comma or the pending key of the level
    // around it, and then starts a level of its own.
    JsonOut& open(char bracket)
    {
        separate();
        out_ << bracket;
        first_.push_back(true);
        return *this;
    }

    // The caller names the closing bracket, and nothing checks that it matches the opening one.
    // Each close needs an earlier open, since popping an empty vector is undefined. The outer
    // level was already marked as non-empty by open, so the next sibling gets its comma.
    JsonOut& close(char bracket)
    {
        out_ << bracket;
        first_.pop_back();
        return *this;
    }

    // Has to be followed by exactly one value or open. The flag set here tells that call to write
    // no comma between the colon and the value.
    JsonOut& key(const std::string& k)
    {
        separate();
        writeString(k);
        out_ << ':';
        afterKey_ = true;
        return *this;
    }

    JsonOut& value(const std::string& s)
    {
        separate();
        writeString(s);
        return *this;
    }

    // Needed for string literals: without this overload a const char* would convert to bool rather
    // than to std::string, and every literal would be written as true.
    JsonOut& value(const char* s) { return value(std::string(s)); }

    // Another integer type such as size_t fits int, bool and double equally well and does not
    // compile, so a caller has to convert it first.
    JsonOut& value(int n)
    {
        separate();
        out_ << n;
        return *this;
    }

    JsonOut& value(bool b)
    {
        separate();
        out_ << (b ? "true" : "false");
        return *this;
    }

    // JSON has no NaN or infinity; they become null.
    JsonOut& value(double d)
    {
        separate();
        if (!std::isfinite(d)) {
            out_ << "null";
            return *this;
        }
        // Seventeen significant digits are enough to read back the same double, at the price of
        // 0.1 appearing as 0.10000000000000001. The longest such text has 24 characters, so it
        // fits the buffer.
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", d);
        out_ << text;
        return *this;
    }

    // XML lines count from 1; 0 or less stands for a finding without a position and becomes null
    // instead of a number that looks like a line.
    JsonOut& line(int line) { return line > 0 ? value(line) : null(); }

    JsonOut& null()
    {
        separate();
        out_ << "null";
        return *this;
    }

    // Chooses the overload of value from the type of v, which is why strings, flags and numbers
    // can share one call.
    template <typename T> JsonOut& member(const std::string& k, const T& v) { return key(k).value(v); }

private:
    void separate()
    {
        // Traced for {"a":1,"b":2}: key a finds its level new and writes no comma, value 1 uses up
        // the key flag, key b finds the level no longer new and writes the comma, value 2 again
        // uses up the flag.
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        // No bracket is open yet, so this is the outermost value and needs no comma.
        if (first_.empty())
            return;
        if (!first_.back())
            out_ << ',';
        first_.back() = false;
    }

    void writeString(const std::string& s)
    {
        out_ << '"';
        for (const char c : s)
            writeChar(c);
        out_ << '"';
    }

    void writeChar(char c)
    {
        switch (c) {
        case '"':
            out_ << "\\\"";
            return;
        case '\\':
            out_ << "\\\\";
            return;
        case '\n':
            out_ << "\\n";
            return;
        case '\r':
            out_ << "\\r";
            return;
        case '\t':
            out_ << "\\t";
            return;
        default:
            break;
        }
        // JSON forbids raw control characters in strings. The cast matters where char is signed: a
        // UTF-8 byte such as 0xC3 would be negative there and be escaped as if it were a control
        // character. Bytes from 0x20 up pass through unchanged, so UTF-8 input stays UTF-8.
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
            out_ << esc;
            return;
        }
        out_ << c;
    }

    std::ostream& out_;
    std::vector<bool> first_; // per open bracket: no member written yet
    bool afterKey_ = false; // the next value belongs to the key just written
};

void writeBrokerJson(const Sources& src, int i, JsonOut& j)
{
    // These are the broker's own certificate settings. What a session really uses after its own
    // settings are taken into account stands in the chain entries of that session.
    const MqttBrokerInfo& b = g_brokers[i];
    j.open('{').member("index", i).key("line").line(lineOf(src.brokers, i));
    j.member("name", b.name).member("role", b.role).member("failoverOf", b.failoverOf).member("host", b.host);
    j.member("port", b.port).member("tlsEnable", b.tlsEnable).member("caCert", b.caCert);
    j.member("clientCert", b.clientCert).member("clientKey", b.clientKey).member("keepAlive", b.keepAlive);
    j.member("reconnectInterval", b.reconnectInterval).member("enable", b.enable).close('}');
}

void writeChainJson(int i, JsonOut& j)
{
    j.key("chain").open('[');
    for (int b : sessionBrokerChain(i)) {
        const ResolvedTls tls = resolveTls(g_sessions[i], g_brokers[b]);
        j.open('{').member("broker", b).member("name", g_brokers[b].name);
        // The nested tls object is opened in the middle of the chain entry, so two closes follow
        // below: the first ends tls, the second the entry. Adding a member to the entry itself
        // means placing it before the tls key or between the two closes.
        j.member("uri", uriOf(g_brokers[b], tls.useTls)).key("tls").open('{').member("useTls", tls.useTls);
        j.member("caCert", tls.caCert).member("clientCert", tls.clientCert).member("clientKey", tls.clientKey);
        j.member("clientKeyPassword", tls.clientKeyPassword.empty() ? "" : "***");
        j.close('}').close('}');
    }
    j.close(']');
}

void writeSessionJson(const Sources& src, int i, JsonOut& j)
{
    const MqttSessionInfo& s = g_sessions[i];
    // The clientId written below is the effective one, with the Name in place of an empty
    // ClientId.
    j.open('{').member("index", i).key("line").line(lineOf(src.sessions, i));
    j.member("name", s.name).member("direction", s.direction).member("topic", s.topic).member("broker", s.broker);
    j.member("brokerIndex", s.brokerIndex).member("clientId", clientIdOf(s)).member("username", s.username);
    j.member("password", maskedPassword(s)).member("qos", s.qos).member("retain", s.retain);
    j.member("payloadType", s.payloadType).member("cleanSession", s.cleanSession);
    j.member("publishMode", s.publishMode).member("publishInterval", s.publishInterval);
    j.member("precision", s.precision);
    j.member("maxQueueSize", s.maxQueueSize).member("tlsEnable", s.tlsEnable).member("enable", s.enable);
    j.member("groupId", s.sparkplug.groupId).member("edgeNodeId", s.sparkplug.edgeNodeId);
    j.member("primaryHostId", s.sparkplug.primaryHostId);
    j.member("maxPayloadSize", s.maxPayloadSize);
    // These three members are left out when the session neither buffers nor names a timestamp key,
    // so a reader of the JSON must treat them as optional.
    if (sessionBuffers(s) || !s.offline.timestampKey.empty())
        j.member("offlineBufferSize", s.offline.bufferSize)
            .member("offlineSpoolDir", s.offline.spoolDir)
            .member("timestampKey", s.offline.timestampKey);
    j.member("runs", sessionRuns(i));
    writeChainJson(i, j);
    // Just the indexes are listed; they refer to the "index" member of the objects in the
    // top-level tags array.
    j.key("tags").open('[');
    for (int t : tagsOf(i))
        j.value(t);
    j.close(']').close('}');
}

void writeTagJson(const Sources& src, int t, JsonOut& j)
{
    const MqttTagInfo& tag = g_mqttTagArr[t];
    // Session holds the name as configured and sessionIndex the record it led to, negative when
    // there is none. An unbound tag can be recognised by that index.
    j.open('{').member("index", t).key("line").line(lineOf(src.tags, t)).member("name", tag.name);
    j.member("session", tag.session).member("sessionIndex", tag.sessionIndex).member("jsonPath", tag.jsonPath);
    j.member("byteOffset", tag.byteOffset).member("length", tag.length).member("type", tag.type);
    j.member("init", tag.initValue).close('}');
}

// The source pointer is null when there are no tables to show. The three arrays are still written,
// empty, so that the JSON object keeps the same members in both cases.
void writeTablesJson(const Sources* src, JsonOut& j)
{
    j.key("brokers").open('[');
    for (int i = 0; src != nullptr && i < brokerCount(); ++i)
        writeBrokerJson(*src, i, j);
    j.close(']').key("sessions").open('[');
    for (int i = 0; src != nullptr && i < sessionCount(); ++i)
        writeSessionJson(*src, i, j);
    j.close(']').key("tags").open('[');
    for (int t = 0; src != nullptr && t < tagCount(); ++t)
        writeTagJson(*src, t, j);
    j.close(']');
}

// Findings in file order; those of the file as a whole come first.
std::vector<Finding> inFileOrder(const Findings& f)
{
    // Works on its own vector, so the findings keep the order in which they were added. The stable
    // sort preserves that order among findings on the same line, which keeps the report identical
    // from run to run.
    std::vector<Finding> list = f.all();
    std::stable_sort(list.begin(), list.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return list;
}

} // namespace

void writeTextReport(const Report& report, std::ostream& out)
{
    out << "Configuration " << report.file << "\n";
    // Without sources the report consists of the file name and the findings. The findings pointer
    // is used without a test, so a caller has to set it in every report.
    if (report.sources != nullptr)
        writeTablesText(*report.sources, out);
    const Findings& f = *report.findings;
    out << "\nFindings\n";
    for (const Finding& finding : inFileOrder(f))
        out << levelName(finding.level) << ": " << finding.where << ": " << finding.message << "\n";
    out << "\n" << f.count(Level::Warning) << " warnings, " << f.count(Level::Error) << " errors\n";
}

void writeJsonReport(const Report& report, std::ostream& out)
{
    JsonOut j(out);
    // The outer object stays open across writeTablesJson and is closed after the error count, so
    // whatever is written in between becomes a member of it.
    j.open('{').member("file", report.file);
    writeTablesJson(report.sources, j);
    j.key("findings").open('[');
    for (const Finding& f : inFileOrder(*report.findings)) {
        j.open('{').member("level", levelName(f.level)).key("line").line(f.line);
        j.member("where", f.where).member("message", f.message).close('}');
    }
    j.close(']');
    // Notes are listed among the findings but have no total of their own, so the two counts can
    // add up to less than the length of the array.
    j.member("warnings", report.findings->count(Level::Warning));
    j.member("errors", report.findings->count(Level::Error)).close('}');
    out << "\n";
}

} // namespace configcheck
