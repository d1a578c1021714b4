// Damaged, odd and hostile configuration files. The loader is tolerant: a
// file either loads (with whatever it could read) or is reported with
// "Failed to load XML file"; it never crashes and never leaves the tables
// half-counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "config/MqttGlobals.h"

using namespace std::string_literals;

namespace
{

using cfgtest::expectLogSequence;
using cfgtest::hasLine;
using cfgtest::options;
using testsupport::countOf;

// One broker, one session on it, two tags of the session.
const std::string kBody = "<BrokerList><Broker Name=\"B\" Host=\"h\"/></BrokerList>"
                          "<SessionList><Session Name=\"S\" Broker=\"B\" Topic=\"t\"/></SessionList>"
                          "<Tags><Tag Name=\"a\" Session=\"S\" JSONPath=\"a\"/>"
                          "<Tag Name=\"b\" Session=\"S\" JSONPath=\"b\"/></Tags>";

std::string repeated(const std::string& piece, int times)
{
    std::string s;
    s.reserve(piece.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

// `depth` unknown elements, each inside the one before.
std::string nested(int depth) { return repeated("<u>", depth) + repeated("</u>", depth); }

// Deterministic bytes 1..255 (never NUL, so the parser reads all of them).
std::string garbage(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    for (char& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(1 + (seed >> 24) % 255);
    }
    return s;
}

std::string everyByteValue()
{
    std::string s;
    for (int round = 0; round < 4; ++round)
        for (int b = 255; b >= 0; --b)
            s += static_cast<char>(b);
    return s;
}

std::string brokers(int n)
{
    std::string items;
    for (int i = 0; i < n; ++i)
        items += "<Broker Name=\"B" + std::to_string(i) + "\"/>";
    return "<BrokerList>" + items + "</BrokerList>";
}

std::string withCrlf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The log without the logger's "YYYY-MM-DD HH:MM:SS.mmm " line prefixes.
std::string withoutTimes(const std::string& log)
{
    std::string out;
    for (const std::string& line : cfgtest::logLines(log)) {
        const bool stamped = line.size() >= 24 && line[4] == '-' && line[13] == ':' && line[19] == '.';
        out += (stamped ? line.substr(24) : line) + "\n";
    }
    return out;
}

class BadConfig : public cfgtest::ConfigFixture
{
protected:
    void expectFailed(const std::string& log)
    {
        expectLogSequence(log, { "Config file = " + lastPath(), "Failed to load XML file" });
        EXPECT_EQ(brokerCount(), 0);
        EXPECT_EQ(sessionCount(), 0);
        EXPECT_EQ(tagCount(), 0);
    }

    // A parsed file: the counts and the totals lines agree.
    void expectLoaded(const std::string& log, int brokers, int sessions, int tags)
    {
        EXPECT_TRUE(hasLine(log, "XML File Loaded Successfully")) << log;
        EXPECT_EQ(countOf(log, "Failed to load XML file"), 0u) << log;
        EXPECT_EQ(brokerCount(), brokers);
        EXPECT_EQ(sessionCount(), sessions);
        EXPECT_EQ(tagCount(), tags);
        EXPECT_TRUE(hasLine(log, "Total Brokers  Loaded = " + std::to_string(brokers))) << log;
        EXPECT_TRUE(hasLine(log, "Total Sessions Loaded = " + std::to_string(sessions))) << log;
        EXPECT_TRUE(hasLine(log, "Total Tags     Loaded = " + std::to_string(tags))) << log;
    }
};

TEST_F(BadConfig, FilesThatLoadOrFailWhole)
{
    struct Case {
        const char* name;
        std::string content;
        bool parses;
        int brokers;
        int sessions;
        int tags;
        std::vector<std::string> lines; // further lines a parsed file logs
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;\">"
                               "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;\">]>";
    const std::vector<Case> cases = {
        { "empty file", "", false, 0, 0, 0, {} },
        { "binary garbage", garbage(4096, 7), false, 0, 0, 0, {} },
        { "garbage inside an open section", "<Options><BrokerList>" + garbage(4096, 11), false, 0, 0, 0, {} },
        { "every byte value", everyByteValue(), false, 0, 0, 0, {} },
        { "byte order mark", bom + options(kBody), true, 1, 1, 2, {} },
        { "byte order mark and declaration", bom + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + options(kBody),
            true, 1, 1, 2, {} },
        // The parser takes text before the root as long as markup follows it.
        { "two byte order marks", bom + bom + options(kBody), true, 1, 1, 2, {} },
        { "text before the root", "junk " + options(kBody), true, 1, 1, 2, {} },
        { "CRLF line endings", withCrlf("<Options>\n" + kBody + "\n</Options>\n"), true, 1, 1, 2, {} },
        { "NUL first", "\0"s + options(kBody), false, 0, 0, 0, {} },
        { "NUL inside the root", "<Options><BrokerList><Broker Name=\"B\"/>\0</BrokerList></Options>"s, false, 0, 0, 0,
            {} },
        { "NUL inside an attribute value", "<Options><BrokerList><Broker Name=\"B\0x\"/></BrokerList></Options>"s,
            false, 0, 0, 0, {} },
        // Whatever follows the NUL is never parsed, not even this garbage.
        { "NUL after the root", options(kBody) + "\0<<<&&&"s + garbage(256, 3), true, 1, 1, 2, {} },
        // A character reference to NUL ends the value there: the broker has
        // no name, so the session finds none.
        { "NUL character reference",
            options("<BrokerList><Broker Name=\"&#0;B\"/></BrokerList>"
                    "<SessionList><Session Name=\"S\" Broker=\"B\"/></SessionList><Tags/>"),
            true, 1, 1, 0, { "Session 'S' references unknown broker 'B'" } },
        { "text after the root", options(kBody) + "junk", false, 0, 0, 0, {} },
        { "second root after the first", options(kBody) + options(brokers(3)), true, 1, 1, 2, {} },
        { "duplicate attribute", options("<BrokerList><Broker Name=\"B\" Name=\"C\"/></BrokerList>"), false, 0, 0, 0,
            {} },
        { "unclosed comment", options(kBody) + "<!-- no end", false, 0, 0, 0, {} },
        { "unclosed CDATA", "<Options><![CDATA[" + kBody + "</Options>", false, 0, 0, 0, {} },
        // Entities declared in a DOCTYPE are never expanded.
        { "entity expansion",
            laughs + options("<BrokerList><Broker Name=\"&lol3;\"/></BrokerList><SessionList/><Tags/>"), true, 1, 0, 0,
            { "Broker[0]: name=&lol3; role=PRIMARY host= port=1883 tls=0 keepAlive=60 reconnect=5 enable=1" } },
        { "unknown elements 90 deep", options(nested(90) + kBody), true, 1, 1, 2, {} },
        // The parser refuses documents nested deeper than its limit (100
        // levels, the document and <Options> included).
        { "unknown elements 101 deep", options(nested(101) + kBody), false, 0, 0, 0, {} },
        { "unknown elements 10000 deep", options(nested(10000) + kBody), false, 0, 0, 0, {} },
        { "10000 deep never closed", "<Options>" + repeated("<u>", 10000), false, 0, 0, 0, {} },
        { "sections inside unknown elements", options("<u>" + kBody + "</u><Tags/>"), true, 0, 0, 0,
            { "Missing <BrokerList>", "Missing <SessionList>" } },
        { "51 brokers", options(brokers(51) + "<SessionList/><Tags/>"), true, 50, 0, 0,
            { "Broker[49]: name=B49 role=PRIMARY host= port=1883 tls=0 keepAlive=60 reconnect=5 enable=1" } },
        { "duplicate names",
            options("<BrokerList><Broker Name=\"B\"/><Broker Name=\"B\"/></BrokerList>"
                    "<SessionList><Session Name=\"S\" Broker=\"B\"/><Session Name=\"S\" Broker=\"B\"/>"
                    "</SessionList><Tags><Tag Session=\"S\"/><Tag Session=\"S\"/></Tags>"),
            true, 2, 2, 2, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfgtest::resetDriverGlobals();
        const std::string log = loadXml(c.content);
        if (!c.parses) {
            expectFailed(log);
            continue;
        }
        expectLoaded(log, c.brokers, c.sessions, c.tags);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(hasLine(log, line)) << line << "\n" << log;
    }
}

TEST_F(BadConfig, DuplicateNamesLoadEveryRecordAndBindToTheFirst)
{
    loadXml(options("<BrokerList><Broker Name=\"B\" Host=\"one\"/><Broker Name=\"B\" Host=\"two\"/></BrokerList>"
                    "<SessionList><Session Name=\"S\" Broker=\"B\" Topic=\"first\"/>"
                    "<Session Name=\"S\" Broker=\"B\" Topic=\"second\"/></SessionList>"
                    "<Tags><Tag Name=\"x\" Session=\"S\"/><Tag Name=\"x\" Session=\"S\"/></Tags>"));
    EXPECT_EQ(g_brokers[1].host, "two");
    EXPECT_EQ(g_sessions[1].topic, "second");
    EXPECT_EQ(g_sessions[0].brokerIndex, 0);
    EXPECT_EQ(g_sessions[1].brokerIndex, 0);
    EXPECT_EQ(g_mqttTagArr[0].sessionIndex, 0);
    EXPECT_EQ(g_mqttTagArr[1].sessionIndex, 0);
    EXPECT_STREQ(g_mqttTagArr[1].name, "x");
}

// Line breaks inside attribute values as well as between elements: CR LF and
// a lone CR both read as LF, so all three files give the same tables and log.
TEST_F(BadConfig, LineEndingsDoNotChangeWhatLoads)
{
    const std::string lf = "<Options>\n<Drv LogLevel=\"2\"/>\n<BrokerList>\n<Broker Name=\"B\"\n Host=\"h\"\n"
                           " Port=\"1884\"/>\n</BrokerList>\n<SessionList>\n<Session Name=\"S\" Broker=\"B\"\n"
                           " Topic=\"two\nlines\" Username=\"u\nv\"/>\n</SessionList>\n<Tags>\n"
                           "<Tag Name=\"t\" Session=\"S\"\n JSONPath=\"a.b\" Init=\"4.5\"/>\n</Tags>\n</Options>\n";
    std::string cr = lf;
    for (char& c : cr)
        if (c == '\n')
            c = '\r';
    struct Loaded {
        std::string log;
        std::string topic;
        std::string username;
        int port;
        std::string path;
        double init;
    };
    std::vector<Loaded> results;
    for (const std::string& content : { lf, withCrlf(lf), cr }) {
        cfgtest::resetDriverGlobals();
        std::string log = loadXml(content);
        expectLoaded(log, 1, 1, 1);
        // The first line names the temporary file, which differs per load.
        log.erase(0, log.find('\n'));
        results.push_back({ log, g_sessions[0].topic, g_sessions[0].username, g_brokers[0].port,
            g_mqttTagArr[0].jsonPath, g_mqttTagArr[0].initValue });
    }
    EXPECT_EQ(results[0].topic, "two\nlines");
    EXPECT_EQ(results[0].username, "u\nv");
    EXPECT_EQ(results[0].port, 1884);
    EXPECT_EQ(results[0].path, "a.b");
    EXPECT_EQ(results[0].init, 4.5);
    for (size_t i = 1; i < results.size(); ++i) {
        SCOPED_TRACE(i == 1 ? "CRLF" : "CR");
        EXPECT_EQ(results[i].topic, results[0].topic);
        EXPECT_EQ(results[i].username, results[0].username);
        EXPECT_EQ(results[i].port, results[0].port);
        EXPECT_EQ(results[i].path, results[0].path);
        EXPECT_EQ(results[i].init, results[0].init);
        EXPECT_EQ(withoutTimes(results[i].log), withoutTimes(results[0].log));
    }
}

// Nothing in the configuration is cut to a length, except the three tag
// texts: a 300-character host name stays whole in its record and in the log.
TEST_F(BadConfig, LongHostIsKeptWhole)
{
    std::string host;
    for (int i = 0; i < 300; ++i)
        host += static_cast<char>('a' + i % 26);
    const std::string log
        = loadXml(options("<BrokerList><Broker Name=\"B\" Host=\"" + host + "\"/></BrokerList><SessionList/><Tags/>"));
    expectLoaded(log, 1, 0, 0);
    EXPECT_EQ(g_brokers[0].host.size(), 300u);
    EXPECT_EQ(g_brokers[0].host, host);
    // Kept whole, but refused: no server URI can hold a host name this long.
    EXPECT_TRUE(hasLine(
        log, "Broker[0]: name=B role=PRIMARY host=" + host + " port=1883 tls=0 keepAlive=60 reconnect=5 enable=0"))
        << log;
    EXPECT_TRUE(hasLine(log, "Broker 'B' refused: Host is 300 bytes, over 253, the longest host name")) << log;
}

// Values the client library refuses at connect time still load as written;
// the refusal belongs to the session thread.
TEST_F(BadConfig, UnusableConnectSettingsLoadAsWritten)
{
    const std::string badUtf8 = "\xC3\x28us\xFF"
                                "er";
    const std::string surrogate = "\xED\xA0\x80id";
    const std::string log = loadXml(options("<BrokerList><Broker Name=\"B\"/></BrokerList><SessionList>"
                                            "<Session Name=\"W\" Broker=\"B\" LastWillTopic=\"w\" LastWillQos=\"3\"/>"
                                            "<Session Name=\"U\" Broker=\"B\" Username=\""
        + badUtf8
        + "\" Password=\"p\"/>"
          "<Session Name=\"C\" Broker=\"B\" ClientId=\"&#xD800;id\"/>"
          "</SessionList><Tags/>"));
    expectLoaded(log, 1, 3, 0);
    EXPECT_EQ(g_sessions[0].lastWillQos, 3);
    EXPECT_EQ(g_sessions[0].lastWillTopic, "w");
    EXPECT_EQ(g_sessions[1].username, badUtf8);
    // A character reference to a lone surrogate comes out as its raw bytes.
    EXPECT_EQ(g_sessions[2].clientId, surrogate);
    EXPECT_TRUE(hasLine(log,
        "Session[2]: name=C dir=SUB broker=B topic= clientId=" + surrogate
            + " qos=1 retain=0 payload=JSON tls=-1 publishMode=1 publishInterval=5 enable=1"))
        << log;
    // The user name is a credential and never reaches the log, bad bytes or not.
    EXPECT_EQ(log.find("us\xFF"), std::string::npos);
}

} // namespace
