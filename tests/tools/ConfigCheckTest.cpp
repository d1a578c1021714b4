// Tests of `drvhost check`: each mistake the tolerant loader lets through is
// reported, clean files stay quiet, and both report forms hold what the
// driver will actually use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ConfigCheck.h"
#include "common/TempFiles.h"
#include "common/TextLines.h"

namespace fs = std::filesystem;

namespace
{

// Drives runConfigCheck with generated and example configurations and reads back its status, text
// report and JSON report. Config builds a file without mistakes; a test or table row changes one
// part of it, writes it into a TempDir and calls check(), and hasFinding() or findingLines()
// search the output. The JSON tests parse the report with the small reader below, which has a test
// of its own. The example tests first move certificate paths to a temporary folder with real
// files. Expected line numbers depend on the exact layout that Config::text() writes.
std::string examplesDir()
{
#ifdef EXAMPLES_DIR
    // The build can name the folder through this macro, which then takes precedence over the
    // source path.
    return EXAMPLES_DIR;
#else
    const std::string here = __FILE__;
    // Cuts the source path at its last "/tests/": /src/p/tests/tools/ConfigCheckTest.cpp gives
    // /src/p/examples.
    return here.substr(0, here.rfind("/tests/")) + "/examples";
#endif
}

// A fresh folder under the system's temporary folder; write(name, text)
// puts a file in it.
class TempDir : public testcommon::TempDir
{
public:
    // Fixes the name prefix, so that a test can declare a folder without arguments.
    TempDir()
        : testcommon::TempDir("cfgcheck-test")
    {
    }
};

struct CheckRun {
    // Outside the statuses 0, 1 and 2 of the check, so an unfilled result matches no expectation.
    int status = -1;
    std::string out;
    std::string err;
};

// Keeps both streams apart, because the tests also look at what goes to the error stream: nothing
// for a clean file, the file's name for an unusable one.
CheckRun check(const std::string& path, bool json = false)
{
    std::ostringstream out;
    std::ostringstream err;
    CheckRun run;
    run.status = runConfigCheck(path, json, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

using testcommon::linesOf;

// The report lines of one level ("warning", "error", "note").
std::vector<std::string> findingLines(const std::string& out, const std::string& level)
{
    // A finding is recognised by the level and ": " at the very start of its line. The closing "0
    // warnings, 0 errors" and a level named inside a message therefore do not count. The order of
    // the report is kept.
    std::vector<std::string> found;
    for (const std::string& line : linesOf(out))
        if (line.rfind(level + ": ", 0) == 0)
            found.push_back(line);
    return found;
}

// The element and the message have to be on the same line, so a message reported for the wrong
// element fails the test.
bool hasFinding(const std::string& out, const std::string& level, const std::string& where, const std::string& text)
{
    for (const std::string& line : findingLines(out, level))
        if (line.find(where) != std::string::npos && line.find(text) != std::string::npos)
            return true;
    return false;
}

// The sections of a generated configuration. The defaults make a file that
// the checker finds nothing wrong with; each case changes what it needs.
struct Config {
    std::string drv = R"(<Drv name="test" type="MQTT_Client" LogLevel="4" DefaultQuality="64"/>)";
    // Takes up a line even when empty, so setting a one-line <Defaults> does not move the elements
    // behind it.
    std::string defaults;
    std::string brokers = R"(<Broker Name="main" Host="127.0.0.1" Port="1883"/>)";
    // The session names double as client ids, since neither session sets ClientId. The cases on
    // client ids build on that.
    std::string sessions = R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="t/a" PayloadType="JSON"/>)"
                           "\n"
                           R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="t/b" PayloadType="BINARY"/>)";
    // Two JSON tags for pubA and one binary slice for subB. A case that replaces a session has to
    // keep its name, or these tags refer to nothing and add findings.
    std::string tags = R"(<Tag Name="a1" Session="pubA" JSONPath="a.x"/>)"
                       "\n"
                       R"(<Tag Name="a2" Session="pubA" JSONPath="a.y"/>)"
                       "\n"
                       R"(<Tag Name="b1" Session="subB" ByteOffset="0" Length="2"/>)";
    std::string extra; // further children of <Options>
    // False leaves the section out entirely, which differs from an empty tags text: that still
    // writes an empty <Tags>.
    bool withTags = true;

    std::string text() const
    {
        std::string xml = "<?xml version=\"1.0\"?>\n<Options>\n" + drv + "\n" + defaults + "\n";
        xml += "<BrokerList>\n" + brokers + "\n</BrokerList>\n";
        xml += "<SessionList>\n" + sessions + "\n</SessionList>\n";
        if (withTags)
            xml += "<Tags>\n" + tags + "\n</Tags>\n";
        // The extra elements come after all regular sections, so a second <BrokerList> placed here
        // really is the second one.
        return xml + extra + "\n</Options>\n";
    }
};

// The same two sessions as in Config's default. A case that needs a faulty pubA writes kSubB plus
// its own version, because appending would give a duplicate name; faulty versions of subB start
// from kPubA.
const char* const kPubA = R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="t/a" PayloadType="JSON"/>)";
const char* const kSubB = R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="t/b" PayloadType="BINARY"/>)";

// Calls one(0) to one(n-1) and puts each result on a line of its own. The last name made is thus
// n-1: fifty brokers end at x49.
std::string repeated(int n, const std::function<std::string(int)>& one)
{
    std::string all;
    for (int i = 0; i < n; ++i)
        all += one(i) + "\n";
    return all;
}

struct MistakeCase {
    const char* label;
    // Changes the clean configuration in place. The folder is for rows whose configuration names
    // files; the others ignore it.
    std::function<void(Config&, const TempDir&)> seed;
    // Decides the expected exit status as well, so a row also fails when its file raises a finding
    // of a higher level.
    const char* level; // the finding's level; a note leaves the status at 0
    const char* where;
    const char* expected;
};

std::vector<MistakeCase> mistakeCases()
{
    // Each row holds one expected text, so a finding with two parts worth checking takes two rows.
    // Some rows come in pairs that differ in whether the record is used: a bad host is an error on
    // the broker in use and a warning on a disabled one. JSON paths are compared without the
    // leading "$.", which is why "$.a.x" clashes with "a.x".
    return {
        { "attribute in wrong case",
            [](Config& c, const TempDir&) {
                // Differs from the known QoS in case alone, which must not be accepted as the same
                // attribute. pubA is rewritten here rather than added a second time.
                c.sessions = std::string(kSubB)
                    + R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="t/a" Qos="2"/>)";
            },
            "warning", "Session 'pubA' (line", "unknown attribute Qos is ignored; did you mean QoS?" },
        { "attribute one letter off",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1" Prot="1883"/>)"; },
            "warning", "Broker 'main'", "unknown attribute Prot is ignored; did you mean Port?" },
        { "attribute like no known one",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1" Colour="red"/>)"; },
            "warning", "Broker 'main'", "unknown attribute Colour is ignored" },
        { "Drv attribute capitalised",
            [](Config& c, const TempDir&) { c.drv = R"(<Drv Name="x" LogLevel="4" DefaultQuality="64"/>)"; }, "warning",
            "Drv", "unknown attribute Name is ignored; did you mean name?" },
        { "misspelt record element", [](Config& c, const TempDir&) { c.sessions += "\n<Sesion Name=\"x\"/>"; },
            "warning", "Sesion", "unknown element <Sesion> inside <SessionList> is ignored; did you mean <Session>?" },
        { "unknown section", [](Config& c, const TempDir&) { c.extra = "<Logging/>"; }, "warning", "Logging",
            "unknown element <Logging> inside <Options> is ignored" },
        { "misspelt tag element", [](Config& c, const TempDir&) { c.tags += "\n<Tga Name=\"x\"/>"; }, "warning", "Tga",
            "did you mean <Tag>?" },
        { "broker directly under Options",
            [](Config& c, const TempDir&) { c.extra = R"(<Broker Name="loose" Host="10.0.0.1"/>)"; }, "warning",
            "Broker 'loose'", "<Broker> inside <Options> is not read: it belongs inside <BrokerList>" },
        { "tags nested in the session list",
            [](Config& c, const TempDir&) {
                // Well-formed and complete, but one level too deep: the tag in it would be fine
                // directly under <Options>.
                c.sessions += "\n<Tags><Tag Name=\"z\" Session=\"pubA\" JSONPath=\"z\"/></Tags>";
            },
            "warning", "Tags (line", "<Tags> inside <SessionList> is not read: it belongs directly inside <Options>" },
        { "second broker list",
            [](Config& c, const TempDir&) {
                c.extra = R"(<BrokerList><Broker Name="other" Host="10.0.0.2"/></BrokerList>)";
            },
            "warning", "BrokerList", "a second <BrokerList> is ignored: only the first (line 5) is read" },
        { "setting written as an element",
            [](Config& c, const TempDir&) {
                // Port is a real setting of a broker, so the finding can say how to write it
                // instead of calling it unknown.
                c.brokers = R"(<Broker Name="main" Host="127.0.0.1"><Port>1884</Port></Broker>)";
            },
            "warning", "Port", "element <Port> inside <Broker> is not read: write it as the attribute Port" },
        { "text inside a record",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1">1884</Broker>)"; },
            "warning", "Broker 'main'", "text inside <Broker> is ignored" },
        { "no tags section", [](Config& c, const TempDir&) { c.withTags = false; }, "warning", "Options",
            "has no <Tags>: the driver loads no tags" },
        { "duplicate broker name",
            [](Config& c, const TempDir&) { c.brokers += "\n<Broker Name=\"main\" Host=\"10.0.0.9\"/>"; }, "warning",
            "Broker 'main' (line 7)", "Name 'main' is already taken by the broker at line 6" },
        { "duplicate session name",
            [](Config& c, const TempDir&) {
                // The ClientId is there to separate the two mistakes: without it both sessions
                // would connect as "pubA" and a client id clash would be reported on top.
                c.sessions += "\n<Session Name=\"pubA\" Direction=\"SUB\" Broker=\"main\" Topic=\"t/c\" "
                              "ClientId=\"other\"/>";
            },
            "warning", "Session 'pubA'", "Name 'pubA' is already taken by the session at line" },
        { "session on an unknown broker",
            [](Config& c, const TempDir&) {
                // The reference fails as a whole, yet it stays a warning: the rest of the
                // configuration can still run, so the status is 1.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"nowhere\" "
                      "Topic=\"t/a\"/>";
            },
            "warning", "Session 'pubA'", "Broker 'nowhere' names no broker: the session never runs" },
        { "tag of an unknown session",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"lost\" Session=\"ghost\" JSONPath=\"q\"/>"; },
            "warning", "Tag 'lost'", "Session 'ghost' names no session" },
        { "secondary backing up nothing",
            [](Config& c, const TempDir&) {
                // Two letters are swapped in the name of the broker that is to be backed up, so
                // the reference finds nothing.
                c.brokers += "\n<Broker Name=\"spare\" Role=\"SECONDARY\" FailoverOf=\"mian\" Host=\"10.0.0.3\"/>";
            },
            "warning", "Broker 'spare'", "FailoverOf 'mian' names no broker" },
        { "secondary behind another secondary",
            [](Config& c, const TempDir&) {
                // s1 is a proper secondary of main. Just s2 is at fault, because the broker it
                // backs up is itself a secondary.
                c.brokers += "\n<Broker Name=\"s1\" Role=\"SECONDARY\" FailoverOf=\"main\" Host=\"10.0.0.3\"/>"
                             "\n<Broker Name=\"s2\" Role=\"SECONDARY\" FailoverOf=\"s1\" Host=\"10.0.0.4\"/>";
            },
            "warning", "Broker 's2'", "names another SECONDARY broker: failover does not chain" },
        { "FailoverOf on a primary",
            [](Config& c, const TempDir&) {
                // No Role is given, so the broker is not a SECONDARY one and has nothing to do
                // with FailoverOf.
                c.brokers += "\n<Broker Name=\"b\" FailoverOf=\"main\" Host=\"10.0.0.3\"/>";
            },
            "warning", "Broker 'b'", "FailoverOf is used only on a SECONDARY broker" },
        { "direction in lower case",
            [](Config& c, const TempDir&) {
                // The values are compared with their case, so "pub" is not taken for PUB.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"pub\" Broker=\"main\" "
                      "Topic=\"t/a\"/>";
            },
            "warning", "Session 'pubA'", "Direction='pub' is none of PUB, SUB" },
        { "direction suggestion",
            [](Config& c, const TempDir&) {
                // The same file as in the row above; this one checks the suggestion that the
                // finding also carries.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"pub\" Broker=\"main\" "
                      "Topic=\"t/a\"/>";
            },
            "warning", "Session 'pubA'", "did you mean PUB?" },
        { "payload type in mixed case",
            [](Config& c, const TempDir&) {
                // The mistake is again the case of the letters; the finding lists all three words
                // it would take.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PayloadType=\"Json\"/>";
            },
            "warning", "Session 'pubA'", "PayloadType='Json' is none of JSON, BINARY, RAW" },
        { "role in lower case",
            [](Config& c, const TempDir&) {
                // FailoverOf is left out too, since a role that is not understood is what this row
                // is about.
                c.brokers += "\n<Broker Name=\"spare\" Role=\"secondary\" Host=\"10.0.0.3\"/>";
            },
            "warning", "Broker 'spare'", "did you mean SECONDARY?" },
        { "session QoS 3",
            [](Config& c, const TempDir&) {
                // 3 is the first value above the MQTT range 0..2.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" QoS=\"3\"/>";
            },
            "warning", "Session 'pubA'", "QoS=3 is outside 0..2" },
        { "last-will QoS 5",
            [](Config& c, const TempDir&) {
                // A will topic is set, so the QoS belongs to a will that is really configured.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" LastWillTopic=\"t/will\" LastWillQos=\"5\"/>";
            },
            "warning", "Session 'pubA'", "LastWillQos=5 is outside 0..2" },
        { "default QoS -1", [](Config& c, const TempDir&) { c.defaults = R"(<Defaults QoS="-1"/>)"; }, "warning",
            "Defaults", "QoS=-1 is outside 0..2" },
        { "port 0", [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1" Port="0"/>)"; },
            "warning", "Broker 'main'", "Port=0 is outside 1..65535" },
        { "port 70000",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1" Port="70000"/>)"; },
            "warning", "Broker 'main'", "Port=70000 is outside 1..65535" },
        { "publish mode 7",
            [](Config& c, const TempDir&) {
                // An out-of-range mode does not stop the session: the report has to name the
                // substitute, 1.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PublishMode=\"7\"/>";
            },
            "warning", "Session 'pubA'", "PublishMode=7 is outside 0..2: the driver uses 1 instead" },
        { "publish interval 0",
            [](Config& c, const TempDir&) {
                // 0 is the largest value below the limit of 1, so it tests the boundary. The
                // substitute is 5.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PublishInterval=\"0\"/>";
            },
            "warning", "Session 'pubA'", "PublishInterval=0 is below 1: the driver uses 5 instead" },
        { "default publish interval -3",
            [](Config& c, const TempDir&) { c.defaults = R"(<Defaults PublishInterval="-3"/>)"; }, "warning",
            "Defaults", "PublishInterval=-3 is below 1: every session that takes it gets 5 instead" },
        { "integer with a unit",
            [](Config& c, const TempDir&) {
                // The leading digits are used and the rest dropped, so "5s" is read as 5. The
                // interval happens to be what was meant, but the text is reported all the same.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PublishInterval=\"5s\"/>";
            },
            "warning", "Session 'pubA'", "PublishInterval='5s' is not a whole number: the driver reads it as 5" },
        { "integer made of letters",
            [](Config& c, const TempDir&) {
                // Without leading digits the value is 0. That is a valid publish mode, so a range
                // check alone would let this through.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PublishMode=\"abc\"/>";
            },
            "warning", "Session 'pubA'", "PublishMode='abc' is not a whole number: the driver reads it as 0" },
        { "decimal integer",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1" KeepAlive="2.5"/>)"; },
            "warning", "Broker 'main'", "KeepAlive='2.5' is not a whole number: the driver reads it as 2" },
        { "integer above 32 bits",
            [](Config& c, const TempDir&) {
                // 99999999999 is larger than 2147483647, the highest 32-bit value, and is clamped
                // to it.
                c.brokers = R"(<Broker Name="main" Host="127.0.0.1" KeepAlive="99999999999"/>)";
            },
            "warning", "Broker 'main'", "beyond the 32-bit range: the driver clamps it to 2147483647" },
        { "integer below 32 bits",
            [](Config& c, const TempDir&) {
                // The same on the negative side, where the limit is -2147483648.
                c.brokers = R"(<Broker Name="main" Host="127.0.0.1" ReconnectInterval="-99999999999"/>)";
            },
            "warning", "Broker 'main'", "beyond the 32-bit range: the driver clamps it to -2147483648" },
        { "initial value not a number",
            [](Config& c, const TempDir&) {
                // The slice is bytes 2 and 3, a valid one, so the text in Init is the single thing
                // wrong. Its leading part gives 1.5.
                c.tags += "\n<Tag Name=\"b2\" Session=\"subB\" ByteOffset=\"2\" Length=\"2\" Init=\"1.5V\"/>";
            },
            "warning", "Tag 'b2'", "Init='1.5V' is not a number: the driver reads it as 1.5" },
        { "51 brokers",
            [](Config& c, const TempDir&) {
                // The clean file has one broker already, so these fifty make 51. x49 is the last
                // of them and the one over the limit. They are disabled and no session uses them.
                c.brokers += "\n" + repeated(50, [](int i) {
                    return "<Broker Name=\"x" + std::to_string(i) + "\" Host=\"10.1.0.1\" Enable=\"0\"/>";
                });
            },
            "warning", "Broker 'x49'", "(1 in all) are ignored: the driver loads at most 50 brokers" },
        { "201 sessions",
            [](Config& c, const TempDir&) {
                // Two sessions exist, so the total is 202. s197 is the 200th and last one loaded,
                // s198 is the first ignored, and with s199 that makes two.
                c.sessions += "\n" + repeated(200, [](int i) {
                    return "<Session Name=\"s" + std::to_string(i) + "\" Broker=\"main\" Topic=\"t/s\"/>";
                });
            },
            "warning", "Session 's198'", "(2 in all) are ignored: the driver loads at most 200 sessions" },
        { "5001 tags",
            [](Config& c, const TempDir&) {
                // Three tags exist, so 4998 more give 5001. The last one, t4997, is the one that
                // does not fit.
                c.tags += "\n" + repeated(4998, [](int i) {
                    return "<Tag Name=\"t" + std::to_string(i) + "\" Session=\"subB\" Length=\"1\"/>";
                });
            },
            "warning", "Tag 't4997'", "(1 in all) are ignored: the driver loads at most 5000 tags" },
        { "tag name of 64 characters",
            [](Config& c, const TempDir&) {
                // One byte over the 63 that are kept. The expected place names just the start of
                // the long tag name.
                c.tags += "\n<Tag Name=\"" + std::string(64, 'n') + "\" Session=\"subB\" Length=\"1\"/>";
            },
            "warning", "Tag 'nnn", "Name is 64 bytes long: the driver keeps only the first 63" },
        { "path of 96 characters",
            [](Config& c, const TempDir&) {
                // One byte over the 95 that are kept, again the smallest length that is cut.
                c.tags += "\n<Tag Name=\"long\" Session=\"pubA\" JSONPath=\"" + std::string(96, 'p') + "\"/>";
            },
            "warning", "Tag 'long'", "JSONPath is 96 bytes long: the driver keeps only the first 95" },
        { "RAW publisher with two tags",
            [](Config& c, const TempDir&) {
                // pubA has the tags a1 and a2 from the default, so switching its payload type is
                // enough to give a RAW session two tags.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PayloadType=\"RAW\"/>";
            },
            "warning", "Session 'pubA'", "is RAW: only its first tag 'a1'" },
        { "two tags at one path",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"a3\" Session=\"pubA\" JSONPath=\"$.a.x\"/>"; },
            "warning", "Tag 'a1'", "JSON path 'a.x' is also the path of tag 'a3'" },
        { "path that another extends",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"a0\" Session=\"pubA\" JSONPath=\"a\"/>"; },
            "warning", "Tag 'a0'", "JSON path 'a' is a prefix of 'a.x' of tag 'a1'" },
        { "published tag without a path",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"a4\" Session=\"pubA\" JSONPath=\"$\"/>"; },
            "warning", "Tag 'a4'", "has no JSON path in a JSON session: it is left out of the published document" },
        { "subscribed tag without a path",
            [](Config& c, const TempDir&) {
                // A new session is needed because subB is BINARY, where a tag without a path is
                // normal. With no PayloadType given, subJ takes JSON.
                c.sessions += "\n<Session Name=\"subJ\" Direction=\"SUB\" Broker=\"main\" Topic=\"t/j\"/>";
                c.tags += "\n<Tag Name=\"j1\" Session=\"subJ\"/>";
            },
            "warning", "Tag 'j1'", "its value is never found in a payload" },
        { "binary slice of no bytes",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"b0\" Session=\"subB\" ByteOffset=\"4\"/>"; },
            "warning", "Tag 'b0'", "Length 0 in a BINARY session: the tag always reads 0" },
        { "binary slice over 8 bytes",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"b9\" Session=\"subB\" Length=\"9\"/>"; },
            "warning", "Tag 'b9'", "Length 9 is more than 8: only the first 8 bytes of the slice count" },
        { "binary slice before the payload",
            [](Config& c, const TempDir&) {
                // The length is valid, so the finding can come from the negative offset alone.
                c.tags += "\n<Tag Name=\"bn\" Session=\"subB\" ByteOffset=\"-1\" Length=\"2\"/>";
            },
            "warning", "Tag 'bn'", "ByteOffset -1 is negative" },
        { "BINARY publisher",
            [](Config& c, const TempDir&) {
                // BINARY is fine for subB, which subscribes; the same word on a publishing session
                // is the mistake.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" PayloadType=\"BINARY\"/>";
            },
            "warning", "Session 'pubA'", "publishes BINARY, but outbound payloads have no binary form" },
        { "missing CA file",
            [](Config& c, const TempDir& d) {
                // The folder exists and the file in it is not created, so the system's own reason,
                // "No such file or directory", must show up. The broker is in use, which makes it
                // an error.
                c.brokers = "<Broker Name=\"main\" Host=\"127.0.0.1\" TLSEnable=\"1\" CaCert=\"" + d.path()
                    + "/missing-ca.crt\"/>";
            },
            "error", "Broker 'main'", "missing-ca.crt' cannot be read (No such file or directory)" },
        { "certificate path naming a folder",
            [](Config& c, const TempDir& d) {
                // The CA file is there, so the folder given as ClientCert is the one path that
                // cannot be read. A path that exists is not enough: it has to be a regular file.
                c.brokers = "<Broker Name=\"main\" Host=\"127.0.0.1\" TLSEnable=\"1\" CaCert=\""
                    + d.write("ca.crt", "x") + "\" ClientCert=\"" + d.path() + "\"/>";
            },
            "error", "Broker 'main'", "cannot be read (not a regular file)" },
        { "missing session key",
            [](Config& c, const TempDir& d) {
                // The two certificates are written and the key is not, so the error has to be
                // about the key. Its path is left out of the expected text because it differs per
                // run.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" TLSEnable=\"1\" CaCert=\""
                    + d.write("ca.crt", "x") + "\" ClientCert=\"" + d.write("c.crt", "x") + "\" ClientKey=\"" + d.path()
                    + "/gone.key\"/>";
            },
            "error", "Session 'pubA'", "ClientKey '" },
        { "session certificates ignored without TLSEnable",
            [](Config& c, const TempDir& d) {
                // The file exists, so the finding is about a setting without effect and not about
                // the file.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" CaCert=\""
                    + d.write("ca.crt", "x") + "\"/>";
            },
            "warning", "Session 'pubA'", "the session's own CaCert is ignored" },
        { "TLS without a CA file",
            [](Config& c, const TempDir&) {
                // Legitimate where the system's trust store knows the issuer, hence a note that
                // leaves the status at 0.
                c.brokers = R"(<Broker Name="main" Host="127.0.0.1" Port="8883" TLSEnable="1"/>)";
            },
            "note", "Broker 'main'", "without CaCert: the broker's certificate is checked against the system's trust" },
        { "one client id twice on one broker",
            [](Config& c, const TempDir&) {
                // pubA sets no ClientId and uses its name, so the clash is between a given id and
                // a default one.
                c.sessions += "\n<Session Name=\"subC\" Direction=\"SUB\" Broker=\"main\" Topic=\"t/c\" "
                              "ClientId=\"pubA\"/>";
            },
            "warning", "Session 'subC'", "client id 'pubA' is also used by session 'pubA'" },
        { "one client id on two records of one broker",
            [](Config& c, const TempDir&) {
                c.brokers += "\n<Broker Name=\"alias\" Host=\"127.0.0.1\" Port=\"1883\"/>";
                c.sessions += "\n<Session Name=\"subC\" Direction=\"SUB\" Broker=\"alias\" Topic=\"t/c\" "
                              "ClientId=\"subB\"/>";
            },
            "warning", "Session 'subC'",
            "client id 'subB' is also used by session 'subB' (line 11) on 127.0.0.1:1883" },
        { "password without user name",
            [](Config& c, const TempDir&) {
                // MQTT 3.1.1 does not allow a password without a user name, so the pair has to be
                // complete.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/a\" Password=\"pw\"/>";
            },
            "warning", "Session 'pubA'", "has a Password but no Username" },
        { "wildcard in a publish topic",
            [](Config& c, const TempDir&) {
                // "t/#" is a valid filter to subscribe to, but a message has to be published to
                // one definite topic.
                c.sessions = std::string(kSubB)
                    + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" "
                      "Topic=\"t/#\"/>";
            },
            "warning", "Session 'pubA'", "holds a wildcard" },
        { "disabled session",
            [](Config& c, const TempDir&) {
                // Nothing is wrong with the session; the note just says why it will be silent.
                c.sessions += "\n<Session Name=\"off\" Direction=\"SUB\" Broker=\"main\" Topic=\"t/o\" Enable=\"0\"/>";
            },
            "note", "Session 'off'", "Enable=0: the session never runs" },
        { "session on a disabled broker",
            [](Config& c, const TempDir&) {
                // The session itself is enabled and idles because of its broker, so the note has
                // to be on the session too.
                c.brokers += "\n<Broker Name=\"down\" Host=\"10.0.0.7\" Enable=\"0\"/>";
                c.sessions += "\n<Session Name=\"idle\" Direction=\"SUB\" Broker=\"down\" Topic=\"t/i\"/>";
            },
            "note", "Session 'idle'", "its broker 'down' is disabled: the session never runs" },
        { "Drv without starting quality",
            [](Config& c, const TempDir&) { c.drv = R"(<Drv type="MQTT_Client" LogLevel="4"/>)"; }, "warning", "Drv",
            "no DefaultQuality: every tag starts with quality 0" },
        { "precision 0",
            [](Config& c, const TempDir&) {
                // 0 lies just below the range. The next row tests the value just above it, 18,
                // through <Defaults>.
                c.sessions = std::string(kSubB)
                    + R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="t/a" )"
                      R"(Precision="0"/>)";
            },
            "warning", "Session 'pubA'", "Precision=0 is outside 1..17: the driver uses 6 instead" },
        { "default precision 18", [](Config& c, const TempDir&) { c.defaults = R"(<Defaults Precision="18"/>)"; },
            "warning", "Defaults", "Precision=18 is outside 1..17: every session that takes it gets 6 instead" },
        { "published initial value that loses digits",
            [](Config& c, const TempDir&) {
                // Six significant digits turn 123456789 into 1.23457e+08. The number has nine
                // digits, so Precision="9" is the smallest that keeps it, and that is the value
                // the note must suggest.
                c.tags += R"(<Tag Name="a9" Session="pubA" JSONPath="a.z" Init="123456789"/>)";
            },
            "note", "Tag 'a9'",
            "Init 123456789 goes out as 1.23457e+08 with the session's 6 significant digits; Precision=\"9\" on the "
            "session (or in <Defaults>) keeps it" },
        { "certificate of a session that never runs",
            [](Config& c, const TempDir& d) {
                // The missing certificate would be an error on a session that runs. The row
                // expects a note and status 0, so for a disabled session the file must not raise
                // the status.
                c.sessions += "\n<Session Name=\"off\" Direction=\"SUB\" Broker=\"main\" Topic=\"t/o\" Enable=\"0\" "
                              "TLSEnable=\"1\" CaCert=\""
                    + d.path() + "/missing.crt\"/>";
            },
            "note", "Session 'off'", "Enable=0: the session never runs" },
        { "'#' before another level",
            [](Config& c, const TempDir&) {
                // '#' stands for all remaining levels, so nothing may follow it. The session runs,
                // which makes it an error.
                c.sessions
                    = std::string(kPubA) + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="a/#/b"/>)";
            },
            "error", "Session 'subB'", "Topic 'a/#/b' is no valid subscription filter: '#' is not the last level" },
        { "'#' inside a level",
            [](Config& c, const TempDir&) {
                // A '#' has to fill its level alone. It is in last place here, so just the mixing
                // is wrong.
                c.sessions
                    = std::string(kPubA) + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="a/b#"/>)";
            },
            "error", "Session 'subB'", "'#' is mixed into the level 'b#'" },
        { "'+' inside a level",
            [](Config& c, const TempDir&) {
                // '+' may stand at any level but also has to fill it: "plant/+/x" would be valid.
                c.sessions = std::string(kPubA)
                    + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="plant/line+/x"/>)";
            },
            "error", "Session 'subB'", "'+' is mixed into the level 'line+'" },
        { "bad filter of a session that never runs",
            [](Config& c, const TempDir&) {
                // The same mistake as in "a/#/b", on a session with Enable=0: the level drops from
                // error to warning.
                c.sessions += R"(<Session Name="off" Direction="SUB" Broker="main" Topic="#/x" Enable="0"/>)";
            },
            "warning", "Session 'off'", "'#' is not the last level" },
        { "wildcard in the will topic",
            [](Config& c, const TempDir&) {
                // A will is a message that the broker publishes, so its topic follows the rules of
                // publishing and not those of filters.
                c.sessions = std::string(kSubB)
                    + R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="t/a" )"
                      R"(LastWillTopic="status/+" LastWillPayload="gone"/>)";
            },
            "error", "Session 'pubA'", "LastWillTopic 'status/+' holds a wildcard (+ or #)" },
        { "host with a port",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1:1884"/>)"; }, "error",
            "Broker 'main'",
            "Host '127.0.0.1:1884' holds a port (1884): the driver adds its Port after it; write "
            "Host='127.0.0.1' Port='1884'" },
        { "bracketed IPv6 host with a port",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="[::1]:1883"/>)"; }, "error",
            "Broker 'main'", "holds a port (1883)" },
        { "host with a scheme",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="mqtts://broker.example"/>)"; },
            "error", "Broker 'main'", "Host 'mqtts://broker.example' holds a scheme (mqtts://)" },
        { "host with a blank",
            [](Config& c, const TempDir&) { c.brokers = R"(<Broker Name="main" Host="127.0.0.1 "/>)"; }, "error",
            "Broker 'main'", "has blanks around it" },
        { "bad host of a broker nothing uses",
            [](Config& c, const TempDir&) { c.brokers += R"(<Broker Name="idle" Host="tcp://10.0.0.1" Enable="0"/>)"; },
            "warning", "Broker 'idle'", "holds a scheme (tcp://)" },
        { "duplicate tag name",
            [](Config& c, const TempDir&) {
                c.tags += "\n<Tag Name=\"a1\" Session=\"subB\" ByteOffset=\"2\" Length=\"1\"/>";
            },
            "warning", "Tag 'a1' (line 16)", "Name 'a1' is already taken by the tag at line 13" },
        { "tag names equal in their first 63 bytes",
            [](Config& c, const TempDir&) {
                // The first name has 63 bytes, the second the same 63 and an "x". Cut to 63 they
                // are equal, so the clash exists after shortening and not in the file.
                c.tags += "\n<Tag Name=\"" + std::string(63, 'n') + "\" Session=\"subB\" Length=\"1\"/>"
                    + "\n<Tag Name=\"" + std::string(63, 'n') + "x\" Session=\"subB\" Length=\"1\"/>";
            },
            "warning", "Tag 'nnn", "is already taken by the tag at line 16" },
        { "broker reference with a trailing blank",
            [](Config& c, const TempDir&) {
                // The report has to quote the reference with its blank and offer the name without
                // it, as the two look alike.
                c.sessions
                    = std::string(kSubB) + R"(<Session Name="pubA" Direction="PUB" Broker="main " Topic="t/a"/>)";
            },
            "warning", "Session 'pubA'",
            "Broker 'main ' names no broker: the session never runs; did you mean 'main'? (names are compared whole" },
        { "broker name with a leading blank",
            [](Config& c, const TempDir&) {
                // The blank is in the broker's name this time. pubA spells it the same way and
                // finds it; subB refers to plain "main" and does not, so the finding must be on
                // subB.
                c.brokers = R"(<Broker Name=" main" Host="127.0.0.1"/>)";
                c.sessions
                    = std::string(kSubB) + R"(<Session Name="pubA" Direction="PUB" Broker=" main" Topic="t/a"/>)";
            },
            "warning", "Session 'subB'",
            "Broker 'main' names no broker: the session never runs; did you mean ' main'?" },
        { "session reference with blanks",
            [](Config& c, const TempDir&) { c.tags += "\n<Tag Name=\"b2\" Session=\" subB \" Length=\"1\"/>"; },
            "warning", "Tag 'b2'",
            "Session ' subB ' names no session: the tag is never published or updated; did you "
            "mean 'subB'?" },
        { "failover reference with a blank",
            [](Config& c, const TempDir&) {
                // The same comparison of whole names applies between brokers.
                c.brokers += R"(<Broker Name="spare" Role="SECONDARY" FailoverOf="main " Host="10.0.0.3"/>)";
            },
            "warning", "Broker 'spare'", "did you mean 'main'?" },
    };
}

class ConfigCheck : public testing::Test
{
protected:
    // Google Test builds a new fixture for every test, so each one starts with an empty folder.
    TempDir dir;
};

TEST_F(ConfigCheck, CleanConfigurationReportsNothing)
{
    const CheckRun run = check(dir.write("clean.xml", Config {}.text()));
    // The status alone would not do here: notes leave it at 0, so they are asked for separately
    // below.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(findingLines(run.out, "warning").empty()) << run.out;
    EXPECT_TRUE(findingLines(run.out, "note").empty()) << run.out;
    // The leading newline ties the count to the start of a line; without it "10 warnings" would
    // match as well.
    EXPECT_NE(run.out.find("\n0 warnings, 0 errors\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST_F(ConfigCheck, EachSeededMistakeIsReported)
{
    const CheckRun clean = check(dir.write("clean.xml", Config {}.text()));
    // Everything below compares with this report, so the loop makes no sense if the starting point
    // already has findings.
    ASSERT_EQ(clean.status, 0) << clean.out;
    for (const MistakeCase& c : mistakeCases()) {
        SCOPED_TRACE(c.label);
        // A folder per row keeps files such as ca.crt from one row out of the next.
        TempDir caseDir;
        Config config;
        c.seed(config, caseDir);
        const CheckRun run = check(caseDir.write("case.xml", config.text()));
        // An expected text that is already in the clean report would prove nothing about the
        // mistake.
        EXPECT_EQ(clean.out.find(c.expected), std::string::npos) << "already in the clean report";
        EXPECT_TRUE(hasFinding(run.out, c.level, c.where, c.expected)) << run.out;
        // at() throws for a level missing from this map, so a misspelt level in the table cannot
        // pass unnoticed.
        const std::map<std::string, int> statusOf = { { "note", 0 }, { "warning", 1 }, { "error", 2 } };
        EXPECT_EQ(run.status, statusOf.at(c.level)) << run.out;
    }
}

// What MQTT allows must not be taken for a mistake: every wildcard use a
// filter may make, and every form of a bare address.
TEST_F(ConfigCheck, ValidFiltersAndHostsPassQuietly)
{
    // Includes forms that look odd but are allowed: an empty level in "a//b", a lone "/", a
    // leading "$SYS" and a blank within a level.
    for (const std::string filter : { "#", "+", "a/+/b", "a/#", "+/+/#", "a//b", "/", "$SYS/broker/#", "a/b c" }) {
        SCOPED_TRACE(filter);
        Config c;
        // The plain will topic is checked along the way. PayloadType stays BINARY so that the
        // slice tag b1 still fits the session.
        c.sessions = std::string(kPubA) + "<Session Name=\"subB\" Direction=\"SUB\" Broker=\"main\" Topic=\"" + filter
            + "\" PayloadType=\"BINARY\" LastWillTopic=\"status/subB\"/>";
        const CheckRun run = check(dir.write("filter.xml", c.text()));
        EXPECT_EQ(run.status, 0) << run.out;
    }
    // The bare IPv6 addresses hold colons that must not be read as the start of a port, and
    // "%eth0" is a zone. Brackets without a port behind them are fine too.
    for (const std::string host : { "broker.example", "10.0.0.1", "::1", "fe80::1%eth0", "[::1]", "localhost" }) {
        SCOPED_TRACE(host);
        Config c;
        c.brokers = "<Broker Name=\"main\" Host=\"" + host + "\"/>";
        const CheckRun run = check(dir.write("host.xml", c.text()));
        EXPECT_EQ(run.status, 0) << run.out;
    }
}

// The protocol attributes: each case alone in an otherwise clean file, with
// the status it leaves (1 for a warning, 2 for an error).
TEST_F(ConfigCheck, ProtocolVersionTransportAndSharedSubscriptions)
{
    struct Case {
        const char* label;
        std::string brokers;
        std::string sessions;
        const char* level;
        const char* where;
        const char* expected;
        // Written out per row and not derived from the level, so the table shows both.
        int status;
    };
    // No ProtocolVersion means 3.1.1, as the first row's expected text says.
    const std::string main = R"(<Broker Name="main" Host="127.0.0.1" Port="1883"/>)";
    // Differs from main in the protocol version alone, so a row can tell what that attribute
    // changes.
    const std::string v5 = R"(<Broker Name="main" Host="127.0.0.1" Port="1883" ProtocolVersion="5"/>)";
    const std::string sub = R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="t/b" PayloadType="BINARY"/>)";
    const std::string pub = R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="t/a" PayloadType="JSON"/>)";
    // In the second row the primary speaks MQTT 5 and just the backup does not: a setting has to
    // work on every broker the session can fail over to. "$share/g/t/a" means group g and filter
    // t/a, while "$share/g" has a group but no filter. The transport "wss" is in lower case and so
    // matches no known word.
    const std::vector<Case> cases = {
        { "v5-only setting on a 3.1.1 broker", main,
            pub
                + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="t/b" PayloadType="BINARY" )"
                  R"(SessionExpiryInterval="300"/>)",
            "warning", "Session 'subB'", "SessionExpiryInterval is an MQTT 5 setting: broker 'main' speaks 3.1.1", 1 },
        { "v5-only setting on a 3.1.1 secondary",
            v5 + R"(<Broker Name="backup" Role="SECONDARY" FailoverOf="main" Host="127.0.0.2" Port="1883"/>)",
            pub
                + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="t/b" PayloadType="BINARY" )"
                  R"(SessionExpiryInterval="300"/>)",
            "warning", "Session 'subB'", "broker 'backup' speaks 3.1.1", 1 },
        { "shared subscription on a publishing session", main,
            sub + R"(<Session Name="pubA" Direction="PUB" Broker="main" Topic="$share/g/t/a" PayloadType="JSON"/>)",
            "error", "Session 'pubA'", "is a shared subscription: only a subscribing session can use one", 2 },
        { "shared subscription without a filter", main,
            pub + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="$share/g" PayloadType="BINARY"/>)",
            "error", "Session 'subB'", "needs a group name and a filter", 2 },
        { "unknown protocol version", R"(<Broker Name="main" Host="127.0.0.1" Port="1883" ProtocolVersion="3"/>)",
            pub + sub, "warning", "Broker 'main'", "the broker is reached with MQTT 3.1.1", 1 },
        { "unknown transport", R"(<Broker Name="main" Host="127.0.0.1" Port="1883" Transport="wss"/>)", pub + sub,
            "warning", "Broker 'main'", "the broker is reached over plain MQTT on Port", 1 },
        { "WebSocket transport without a port", R"(<Broker Name="main" Host="127.0.0.1" Port="1883" Transport="WS"/>)",
            pub + sub, "warning", "Broker 'main'", "Transport 'WS' without a WsPort", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir caseDir;
        Config config;
        // The default tags remain, so each row's sessions must again be called pubA and subB.
        config.brokers = c.brokers;
        config.sessions = c.sessions;
        const CheckRun run = check(caseDir.write("case.xml", config.text()));
        EXPECT_TRUE(hasFinding(run.out, c.level, c.where, c.expected)) << run.out;
        EXPECT_EQ(run.status, c.status) << run.out;
    }
    // The same attributes used as meant are clean.
    Config good;
    // The counterpart of the WebSocket row above: the WsPort is given, and version 5 is what makes
    // SessionExpiryInterval valid.
    good.brokers = R"(<Broker Name="main" Host="127.0.0.1" Port="1883" ProtocolVersion="5" Transport="WS" )"
                   R"(WsPort="9001" WsPath="/mqtt"/>)";
    // "$share/g/t/#" shares the filter "t/#" in group g. The '#' is judged within the filter part,
    // where it is the last level.
    good.sessions = pub
        + R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="$share/g/t/#" )"
          R"(PayloadType="BINARY" SessionExpiryInterval="300" CleanSession="0"/>)";
    const CheckRun run = check(dir.write("good.xml", good.text()));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(findingLines(run.out, "warning").empty()) << run.out;
}

TEST_F(ConfigCheck, FindingsNameTheElementAndItsLine)
{
    const std::string xml = "<Options>\n"
                            "  <BrokerList>\n"
                            "    <Broker Name=\"main\" Host=\"127.0.0.1\"/>\n"
                            "  </BrokerList>\n"
                            "  <SessionList>\n"
                            "    <Session Name=\"s\" Broker=\"main\" Topic=\"t\"\n"
                            "             Qos=\"1\"/>\n"
                            "  </SessionList>\n"
                            "  <Tags/>\n"
                            "</Options>\n";
    const CheckRun run = check(dir.write("lines.xml", xml));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(hasFinding(run.out, "warning", "Session 's' (line 6): ", "unknown attribute Qos")) << run.out;
}

TEST_F(ConfigCheck, UnusableFilesAreErrors)
{
    // Three ways for a file to be no configuration: nothing in it, XML that is not well-formed,
    // and another root element. An <Options> further down in the last one does not help.
    const std::map<std::string, std::string> files = {
        { "empty.xml", "" },
        { "unclosed.xml", "<Options><BrokerList></Options>" },
        { "other-root.xml", "<Config><Options/></Config>" },
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const CheckRun run = check(dir.write(name, content));
        EXPECT_EQ(run.status, 2) << run.out;
        // Exactly one error: a file that cannot be loaded must not set off a row of further
        // findings about absent sections.
        EXPECT_EQ(findingLines(run.out, "error").size(), 1u) << run.out;
        EXPECT_NE(run.out.find("0 warnings, 1 errors"), std::string::npos) << run.out;
        // The error stream has to name the file as well as the report.
        EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
    }
    // A path that does not exist takes the same route: status 2 and a finding that names the file.
    const CheckRun missing = check(dir.path() + "/no-such-file.xml");
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(hasFinding(missing.out, "error", "no-such-file.xml", "cannot be read")) << missing.out;
}

TEST_F(ConfigCheck, ReportShowsWhatTheDriverWillUse)
{
    // One file with a TLS primary, a plain secondary, a password and an invalid publish mode, so
    // that the report shows what each setting becomes and not just what was written.
    Config c;
    c.brokers = "<Broker Name=\"main\" Host=\"127.0.0.1\" Port=\"8883\" TLSEnable=\"1\" CaCert=\""
        + dir.write("ca.crt", "x")
        + "\"/>\n<Broker Name=\"backup\" Role=\"SECONDARY\" FailoverOf=\"main\" "
          "Host=\"127.0.0.2\" Port=\"1884\"/>";
    c.sessions = std::string(kSubB)
        + "\n<Session Name=\"pubA\" Direction=\"PUB\" Broker=\"main\" Topic=\"t/a\" Username=\"u\" "
          "Password=\"s3cr3t-pw\" PublishMode=\"9\"/>";
    const CheckRun run = check(dir.write("resolved.xml", c.text()));
    EXPECT_NE(run.out.find("1. [0] 'main' ssl://127.0.0.1:8883, CaCert '" + dir.path() + "/ca.crt'"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("2. [1] 'backup' tcp://127.0.0.2:1884"), std::string::npos) << run.out;
    // The file says 9. The report must show 1, the mode that is used in its place.
    EXPECT_NE(run.out.find("publish mode 1 (when a tag changed)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[0] 'a1' path 'a.x'"), std::string::npos) << run.out;
    // Tags are numbered over the whole file, not per session: b1 is the third tag, so it has index
    // 2 although it is subB's first.
    EXPECT_NE(run.out.find("[2] 'b1' offset 0 length 2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("password ***"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("s3cr3t-pw"), std::string::npos) << run.out;
    // The file is still in the folder, so the same password is looked for in the JSON form.
    EXPECT_EQ(check(dir.path() + "/resolved.xml", true).out.find("s3cr3t-pw"), std::string::npos);
}

TEST_F(ConfigCheck, EarlierChecksDoNotLeakDefaults)
{
    // This run matters for what it might leave behind in the process, so its result is ignored.
    // Both values differ from the built-in defaults.
    Config lowQos;
    lowQos.defaults = R"(<Defaults QoS="0" PayloadType="RAW"/>)";
    check(dir.write("first.xml", lowQos.text()));
    Config plain;
    // Sets neither QoS nor PayloadType and the file has no <Defaults>, so both must come from the
    // built-in values.
    plain.sessions = R"(<Session Name="subB" Direction="SUB" Broker="main" Topic="t/b"/>)";
    plain.tags = R"(<Tag Name="j" Session="subB" JSONPath="v"/>)";
    const CheckRun run = check(dir.write("second.xml", plain.text()));
    // JSON and QoS 1 are those built-in values. RAW or QoS 0 here would mean that the first file's
    // <Defaults> had survived.
    EXPECT_NE(run.out.find("'subB' SUB 't/b', JSON, QoS 1,"), std::string::npos) << run.out;
}

// ---- JSON report ----

// A small JSON reader: enough to prove the report is well-formed and to
// look inside it.
struct JValue {
    // Tells which of the fields below counts; the others keep their initial values.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    bool boolean = false;
    std::string text;
    std::vector<JValue> items;
    // A list and not a map, so the order and any repeated key of the document are kept.
    std::vector<std::pair<std::string, JValue>> members;

    // Gives the first member with that key, or null when there is none or the value is no object.
    // The pointer goes into this value, so it is good only while the value lives and its members
    // are not changed.
    const JValue* get(const std::string& key) const
    {
        for (const auto& [k, v] : members)
            if (k == key)
                return &v;
        return nullptr;
    }
};

// A recursive descent reader: value() looks at one character and hands over to the function for
// that kind, which calls value() again for nested content. Each function leaves p_ behind what it
// has read. Errors set ok_ and unwind with null values instead of exceptions, so the result means
// something only if parse() returned true. An instance reads one text once, as p_ is not reset.
class JsonReader
{
public:
    explicit JsonReader(const std::string& text)
        : s_(text)
    {
    }

    // Something left over after the first value is an error too: "{} x" stops at the x and is
    // refused, while trailing blanks and newlines are skipped.
    bool parse(JValue& out)
    {
        out = value();
        skipSpace();
        return ok_ && p_ == s_.size();
    }

private:
    void skipSpace()
    {
        // These four characters are the whitespace that JSON allows between tokens.
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\t' || s_[p_] == '\r'))
            ++p_;
    }

    // Steps over blanks and then over c if it comes next. When it does not, nothing else is
    // consumed and ok_ stays as it is: whether the character was required is up to the caller.
    bool take(char c)
    {
        skipSpace();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // Lets a caller report an error and return in one statement. The value it gives is a null that
    // callers must not rely on.
    JValue fail()
    {
        ok_ = false;
        return JValue {};
    }

    JValue value()
    {
        skipSpace();
        // The first test stops the recursion after an earlier error; the second covers input that
        // ends where a value is due, as in "[1,".
        if (!ok_ || p_ >= s_.size())
            return fail();
        const char c = s_[p_];
        if (c == '{')
            return object();
        if (c == '[')
            return array();
        if (c == '"') {
            JValue v;
            v.kind = JValue::String;
            v.text = string();
            return v;
        }
        // Whatever is no object, array or string has to be a word or a number; literal() refuses
        // the rest.
        return literal();
    }

    JValue object()
    {
        JValue v;
        v.kind = JValue::Object;
        // The result can be ignored because value() has already seen the brace.
        take('{');
        // An empty object is settled here, since the loop below insists on at least one key.
        if (take('}'))
            return v;
        do {
            skipSpace();
            // Every round needs a key, so a comma before the closing brace fails here: in {"a":1,}
            // the character after the comma is '}'.
            if (p_ >= s_.size() || s_[p_] != '"')
                return fail();
            std::string key = string();
            if (!take(':'))
                return fail();
            // Reading the value may recurse to any depth. After a failure inside it the loop ends
            // through ok_ and does not look for a comma.
            v.members.emplace_back(key, value());
        } while (ok_ && take(','));
        // Reached when no comma follows. A missing brace turns the members read so far into a
        // failure.
        return take('}') ? v : fail();
    }

    // In "[1 2]" the loop ends after 1, as no comma follows, and then the 2 stands where ']' has
    // to be. A comma before the bracket fails in value(), which finds no number there.
    JValue array()
    {
        JValue v;
        v.kind = JValue::Array;
        take('[');
        if (take(']'))
            return v;
        do
            v.items.push_back(value());
        while (ok_ && take(','));
        return take(']') ? v : fail();
    }

    // Expects p_ on the opening quote; both callers check that first. Returns the text with its
    // escapes resolved.
    std::string string()
    {
        std::string out;
        ++p_;
        while (p_ < s_.size() && s_[p_] != '"') {
            const char c = s_[p_++];
            // JSON demands that control characters are escaped, so a raw newline inside a string
            // is an error. The cast matters where char is signed: the bytes of UTF-8 text would be
            // negative there and fail this test.
            if (static_cast<unsigned char>(c) < 0x20) {
                ok_ = false;
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // p_ is already behind the backslash, which is where escaped() expects it.
            out += escaped();
        }
        // The text ended before the closing quote. p_ then goes one past the size below, which is
        // harmless because every later access first compares it with the size.
        if (p_ >= s_.size())
            ok_ = false;
        ++p_;
        return out;
    }

    // Resolves one escape and steps over all of it. Unknown letters and a truncated one set ok_
    // and yield nothing.
    std::string escaped()
    {
        if (p_ >= s_.size()) {
            ok_ = false;
            return "";
        }
        const char e = s_[p_++];
        // The two-character escapes of JSON. Built on first use and shared by all readers.
        static const std::map<char, char> simple = { { '"', '"' }, { '\\', '\\' }, { '/', '/' }, { 'b', '\b' },
            { 'f', '\f' }, { 'n', '\n' }, { 'r', '\r' }, { 't', '\t' } };
        const auto it = simple.find(e);
        if (it != simple.end())
            return std::string(1, it->second);
        if (e != 'u' || p_ + 4 > s_.size()) {
            ok_ = false;
            return "";
        }
        const unsigned long code = std::stoul(s_.substr(p_, 4), nullptr, 16);
        p_ += 4;
        // Codes outside ASCII become a question mark. That is enough to go on reading, but a test
        // must not compare such text.
        return std::string(1, code < 0x80 ? static_cast<char>(code) : '?');
    }

    JValue literal()
    {
        // Tries the three words first and a number after that, since strtod would not take them.
        for (const auto& [word, kind, flag] :
            { std::tuple<const char*, JValue::Kind, bool> { "true", JValue::Bool, true },
                { "false", JValue::Bool, false }, { "null", JValue::Null, false } }) {
            // compare() looks at no more characters than are left, so a text that ends in the
            // middle of a word just does not match.
            if (s_.compare(p_, std::strlen(word), word) == 0) {
                p_ += std::strlen(word);
                JValue v;
                v.kind = kind;
                v.boolean = flag;
                return v;
            }
        }
        const char* begin = s_.c_str() + p_;
        char* end = nullptr;
        JValue v;
        v.kind = JValue::Number;
        // strtod stops at the first character that does not belong to the number and stores its
        // place in end, which gives the length to skip. "-2.5e3,true" yields -2500 and leaves end
        // on the comma.
        v.number = std::strtod(begin, &end);
        // Nothing was read, so this is neither a word nor a number: "tru}" ends up here.
        if (end == begin)
            return fail();
        p_ += static_cast<size_t>(end - begin);
        return v;
    }

    // A reference and not a copy: the text has to live until parse() is done.
    const std::string& s_;
    size_t p_ = 0;
    // Goes from true to false on the first error and is not set back, so an error deep inside the
    // document still reaches parse().
    bool ok_ = true;
};

// A text that does not parse is recorded as a failure and the test goes on, so callers still have
// to check the members they need before using them.
JValue parseJson(const std::string& text)
{
    JValue root;
    JsonReader reader(text);
    EXPECT_TRUE(reader.parse(root)) << text;
    return root;
}

// The tests below take the reader's word that the report is well-formed, so it first has to show
// that it refuses what is not.
TEST(JsonReaderSelfCheck, RejectsBrokenDocuments)
{
    // In order: an object that ends early, a comma before the brace, a missing comma, a missing
    // colon, a raw newline in a string, text after the document and a cut-off word.
    for (const std::string bad : { "{", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "\"x\ny\"", "{} x", "{\"a\":tru}" }) {
        JValue v;
        EXPECT_FALSE(JsonReader(bad).parse(v)) << bad;
    }
    JValue v;
    // One document that passes through the number, word and string branches. The temporary text
    // lives until the end of the full expression, which covers the call to parse().
    EXPECT_TRUE(JsonReader(R"({"a":[1,-2.5e3,true,null,"q\"\\\u0041"]})").parse(v));
    EXPECT_EQ(v.get("a")->items[4].text, "q\"\\A");
}

TEST_F(ConfigCheck, JsonReportIsWellFormedAndComplete)
{
    // The configuration is faulty on purpose (a misspelt Qos, a tag without a session), so that
    // the list of findings has something in it.
    Config c;
    // A name with a quote, a backslash and a line break must survive intact.
    c.sessions = std::string(kSubB)
        + "\n<Session Name=\"pub&quot;A\\&#10;x\" Direction=\"PUB\" Broker=\"main\" Topic=\"t/a\" "
          "Password=\"pw-hidden\" Username=\"u\" Qos=\"1\"/>";
    // This is a raw string, so one backslash here matches the escaped pair in the session above.
    // The line break is written as &#10; because an XML parser turns a plain newline in an
    // attribute into a blank.
    c.tags = R"(<Tag Name="a1" Session="pub&quot;A\&#10;x" JSONPath="a.x"/>)"
             "\n"
             R"(<Tag Name="b1" Session="subB" Length="2"/>)"
             "\n"
             R"(<Tag Name="lost" Session="ghost" JSONPath="q" Init="2.5"/>)";
    // The text form of the same file serves as the reference for status and counts, so no numbers
    // have to be written down here.
    const CheckRun text = check(dir.write("json.xml", c.text()));
    const CheckRun run = check(dir.path() + "/json.xml", true);
    EXPECT_EQ(run.status, text.status);
    const JValue root = parseJson(run.out);
    ASSERT_EQ(root.kind, JValue::Object);
    // A missing key ends the test here, because the lines below use the result of get() without
    // looking for null.
    for (const char* key : { "file", "brokers", "sessions", "tags", "findings", "warnings", "errors" })
        ASSERT_NE(root.get(key), nullptr) << key;
    EXPECT_EQ(root.get("file")->text, dir.path() + "/json.xml");
    ASSERT_EQ(root.get("brokers")->items.size(), 1u);
    EXPECT_EQ(root.get("brokers")->items[0].get("port")->number, 1883);

    const std::vector<JValue>& sessions = root.get("sessions")->items;
    ASSERT_EQ(sessions.size(), 2u);
    // The name has been decoded from XML, escaped for JSON and decoded again by the reader. subB
    // comes first in the file, so this session has index 1.
    EXPECT_EQ(sessions[1].get("name")->text, "pub\"A\\\nx");
    EXPECT_EQ(sessions[1].get("password")->text, "***");
    // One broker and no secondary make a failover order of a single entry. It holds the finished
    // address, here without TLS.
    ASSERT_EQ(sessions[1].get("chain")->items.size(), 1u);
    EXPECT_EQ(sessions[1].get("chain")->items[0].get("uri")->text, "tcp://127.0.0.1:1883");
    EXPECT_FALSE(sessions[1].get("chain")->items[0].get("tls")->get("useTls")->boolean);
    ASSERT_EQ(sessions[1].get("tags")->items.size(), 1u);
    // A session lists its tags as indices into the top-level tags array, so 0 stands for a1.
    EXPECT_EQ(sessions[1].get("tags")->items[0].number, 0);

    const std::vector<JValue>& tags = root.get("tags")->items;
    ASSERT_EQ(tags.size(), 3u);
    // The tag names the session "ghost", which does not exist. It stays in the list and gets -1 as
    // its session.
    EXPECT_EQ(tags[2].get("sessionIndex")->number, -1);
    EXPECT_EQ(tags[2].get("init")->number, 2.5);

    const std::vector<JValue>& findings = root.get("findings")->items;
    // The reader keeps every number as a double, so the line count is converted for the
    // comparison.
    EXPECT_EQ(root.get("warnings")->number, static_cast<double>(findingLines(text.out, "warning").size()));
    // The JSON list holds notes as well as warnings, while the "warnings" total leaves notes out.
    // Errors are not in the sum: this file has none, and one that appeared would upset the count.
    EXPECT_EQ(findings.size(), findingLines(text.out, "warning").size() + findingLines(text.out, "note").size());
    bool sawQos = false;
    for (const JValue& f : findings) {
        ASSERT_NE(f.get("level"), nullptr);
        ASSERT_NE(f.get("line"), nullptr);
        ASSERT_NE(f.get("where"), nullptr);
        ASSERT_NE(f.get("message"), nullptr);
        // Found in one of the findings is enough, so the flag is carried through the loop and
        // tested after it.
        sawQos = sawQos || f.get("message")->text.find("unknown attribute Qos") != std::string::npos;
    }
    EXPECT_TRUE(sawQos);
}

TEST_F(ConfigCheck, JsonReportOfAnUnusableFile)
{
    // The file is not created. The report must still be a whole document with the usual keys, so
    // that a program reading it needs no special case.
    const CheckRun run = check(dir.path() + "/absent.xml", true);
    EXPECT_EQ(run.status, 2);
    const JValue root = parseJson(run.out);
    ASSERT_NE(root.get("errors"), nullptr);
    EXPECT_EQ(root.get("errors")->number, 1);
    // Present and empty, not left out.
    EXPECT_TRUE(root.get("sessions")->items.empty());
    ASSERT_EQ(root.get("findings")->items.size(), 1u);
    EXPECT_EQ(root.get("findings")->items[0].get("level")->text, "error");
    // No element is at fault, so the line is null and not some number such as 0.
    EXPECT_EQ(root.get("findings")->items[0].get("line")->kind, JValue::Null);
}

// ---- examples ----

const char* const kCertPrefix = "/etc/mqtt-driver/certs/";

// The example with its certificate folder moved to `certDir`, where every
// file it names is created: the check then sees the files an installed
// system would have.
std::string readFile(const std::string& path);

// One self-signed certificate and its key, made once with the openssl tool:
// the check reads certificate and key files, so an example's files must be
// real ones. Empty texts when openssl failed.
const std::pair<std::string, std::string>& certificateAndKey()
{
    // The lambda runs once, on the first call, so all examples share one slow key generation.
    static const std::pair<std::string, std::string> pair = [] {
        // The folder goes when the lambda returns, which is why the contents are handed back and
        // not the paths.
        TempDir d;
        const std::string cert = d.path() + "/c.crt";
        const std::string key = d.path() + "/c.key";
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=example -days 2 -keyout '" + key
            + "' -out '" + cert + "' >/dev/null 2>&1";
        // Empty texts then go into the example's files, and the test fails on the findings about
        // them.
        if (std::system(cmd.c_str()) != 0)
            return std::pair<std::string, std::string>();
        return std::make_pair(readFile(cert), readFile(key));
    }();
    return pair;
}

// Works from left to right: the text before each prefix is copied, the prefix is replaced, and the
// search goes on behind the file name. CaCert="/etc/mqtt-driver/certs/ca.crt" becomes
// CaCert="/tmp/d/ca.crt" for a folder /tmp/d.
std::string withCertsIn(const std::string& xml, const TempDir& certDir)
{
    std::string moved;
    // Start of the part of the text that has not been copied yet.
    size_t from = 0;
    for (size_t at = xml.find(kCertPrefix); at != std::string::npos; at = xml.find(kCertPrefix, from)) {
        const size_t nameStart = at + std::strlen(kCertPrefix);
        // The path is an attribute value, so the next double quote ends the file name.
        const size_t nameEnd = xml.find('"', nameStart);
        const std::string file = xml.substr(nameStart, nameEnd - nameStart);
        // Names such as "gw.key" get the key and all others the certificate. Both come from one
        // pair, so a client key always matches its certificate.
        const bool isKey = file.size() > 4 && file.compare(file.size() - 4, 4, ".key") == 0;
        const std::string written = certDir.write(file, isKey ? certificateAndKey().second : certificateAndKey().first);
        // A key that others can read would be reported as a warning, and the examples have to pass
        // without one.
        chmod(written.c_str(), 0600);
        moved += xml.substr(from, at - from) + certDir.path() + "/" + file;
        // The quote itself is not copied here; it goes along with the next piece.
        from = nameEnd;
    }
    // Adds what follows the last path. Without a single match this is the whole text, unchanged.
    return moved + xml.substr(from);
}

// A file that cannot be opened gives an empty text and no exception.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What each example is there to show, as the report prints it.
const std::map<std::string, std::vector<std::string>>& exampleShows()
{
    // Keyed by file name. All texts of an entry have to be in the report, so an example that still
    // loads but no longer shows its subject fails.
    static const std::map<std::string, std::vector<std::string>> shows = {
        { "basic-publish.xml", { "Brokers (1)", "'line1-state' PUB 'plant/line1/state'", "path 'temperature'" } },
        { "failover.xml", { "1. [0] 'site-a' tcp://10.0.1.10:1883", "2. [1] 'site-b' tcp://10.0.2.10:1883" } },
        { "tls-client-cert.xml", { "ssl://mqtt.plant.example:8883, CaCert '", "/commands.crt'" } },
        { "mqtt5-websocket-shared.xml",
            { "reconnect 5 s, MQTT 5", "1. [0] 'cloud' wss://cloud.example.com:443/mqtt",
                "'plant-data' SUB '$share/decoders/plant/+/data'" } },
        { "auth.xml", { "username 'gw-17', password ***", "client id 'gw-17-uplink'" } },
        { "json-nesting.xml", { "path '$.motor.speed'", "path 'axis.x.pos'" } },
        { "binary-slices.xml", { "offset 2 length 2", "offset 4 length 8" } },
        { "raw-numbers.xml", { "'setpoint-out' PUB 'boiler/setpoint', RAW", "'temperature-in' SUB" } },
        { "publish-modes.xml",
            { "publish mode 0 (when the host writes a tag)", "publish mode 1 (when a tag changed)",
                "publish mode 2 (every 10 s)" } },
        { "sparkplug.xml",
            { "sparkplug group 'plant', edge node 'line1', primary host 'scada'", "'Line/Count' metric Int32" } },
    };
    return shows;
}

TEST_F(ConfigCheck, EveryExamplePassesWithoutWarnings)
{
    // Collected for the reverse check at the end: the loop proves that each file has an entry, the
    // last lines that each entry has a file.
    std::vector<std::string> seen;
    for (const fs::directory_entry& e : fs::directory_iterator(examplesDir())) {
        if (e.path().extension() != ".xml")
            continue;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        seen.push_back(name);
        // Has to outlive the check below, which reads the certificate files in it.
        TempDir certs;
        const std::string xml = withCertsIn(readFile(e.path().string()), certs);
        const CheckRun run = check(dir.write(name, xml));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("\n0 warnings, 0 errors\n"), std::string::npos) << run.out;
        const auto shows = exampleShows().find(name);
        // Stops the test here, because the next line uses the entry. A new example therefore needs
        // a line in exampleShows().
        ASSERT_NE(shows, exampleShows().end()) << "an example without a line in exampleShows()";
        for (const std::string& s : shows->second)
            EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n" << run.out;
    }
    for (const auto& [name, shows] : exampleShows())
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name << " is missing";
}

// Uses the example as it is, with its certificate paths unchanged, to show what a user sees before
// installing the files.
TEST_F(ConfigCheck, TlsExampleFailsWhileItsCertificatesAreMissing)
{
    const std::string path = examplesDir() + "/tls-client-cert.xml";
    // If the example stopped using this folder, the skip below would test the wrong place.
    ASSERT_NE(readFile(path).find(kCertPrefix), std::string::npos);
    // With the files in place the check finds them and the expected errors do not occur, so the
    // test says nothing on such a machine.
    if (access("/etc/mqtt-driver/certs/ca.crt", F_OK) == 0)
        GTEST_SKIP() << "this machine has the certificates installed";
    const CheckRun run = check(path);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(findingLines(run.out, "warning").empty()) << run.out;
    const std::vector<std::string> errors = findingLines(run.out, "error");
    // The number belongs to this example: a certificate setting or session added to it may change
    // the count.
    EXPECT_EQ(errors.size(), 5u) << run.out;
    for (const std::string& e : errors)
        EXPECT_NE(e.find("cannot be read"), std::string::npos) << e;
}

} // namespace

namespace
{

// A Sparkplug node "sp" with two tags; each case changes what it needs.
Config sparkplugConfig(const std::string& sessionAttrs, const std::string& tags)
{
    // Both lists are replaced, as the default tags belong to pubA and subB, which are not in this
    // file. The attributes are inserted into the <Session> element as they are, so they must not
    // repeat Name, Direction, Broker or PayloadType.
    Config c;
    c.sessions = R"(<Session Name="sp" Direction="PUB" Broker="main" PayloadType="SPARKPLUG" )" + sessionAttrs + "/>";
    c.tags = tags;
    return c;
}

// The two ids that a node cannot do without; the rows that leave one out write the other by hand.
const char* const kNodeIds = R"(GroupId="plant" EdgeNodeId="line1")";
// Neither tag has a JSON path or a slice: in this payload type the tag's name is the metric's
// name.
const char* const kTwoTags = R"(<Tag Name="speed" Session="sp"/><Tag Name="count" Session="sp" Type="6"/>)";

TEST_F(ConfigCheck, SparkplugNodesAreChecked)
{
    const CheckRun clean = check(dir.write("sp.xml", sparkplugConfig(kNodeIds, kTwoTags).text()));
    EXPECT_EQ(clean.status, 0) << clean.out;
    // The table has rows that expect notes with status 0, so the status does not prove that there
    // are none here.
    EXPECT_TRUE(findingLines(clean.out, "note").empty()) << clean.out;
    // A missing PrimaryHostId is no mistake and is shown as "(none)".
    EXPECT_NE(clean.out.find("sparkplug group 'plant', edge node 'line1', primary host (none)"), std::string::npos)
        << clean.out;
    // Type="6" selects Int32. The row with Type 99 shows the other side: an unknown number gives a
    // Double.
    EXPECT_NE(clean.out.find("'count' metric Int32"), std::string::npos) << clean.out;

    // The ids become levels of the node's topics, which is why '/', '+' and '#' in them are
    // errors. A topic or a will set by hand has no effect and gives a note. In "no tags" the tag
    // list is empty, so the node has nothing of the host's to publish.
    const struct {
        const char* label;
        std::string attrs;
        std::string tags;
        const char* level;
        const char* where;
        const char* text;
        int status;
    } rows[] = {
        { "no group", R"(EdgeNodeId="line1")", kTwoTags, "error", "Session 'sp'", "has no GroupId", 2 },
        { "no edge node", R"(GroupId="plant")", kTwoTags, "error", "Session 'sp'", "has no EdgeNodeId", 2 },
        { "slash in an id", R"(GroupId="a/b" EdgeNodeId="line1")", kTwoTags, "error", "Session 'sp'",
            "GroupId 'a/b' holds /, + or #", 2 },
        { "wildcard in the host id", std::string(kNodeIds) + R"( PrimaryHostId="scada#")", kTwoTags, "error",
            "Session 'sp'", "PrimaryHostId 'scada#' holds /, + or #", 2 },
        { "topic set", std::string(kNodeIds) + R"( Topic="x")", kTwoTags, "note", "Session 'sp'",
            "Topic is not used by a SPARKPLUG session", 0 },
        { "a will set", std::string(kNodeIds) + R"( LastWillTopic="w")", kTwoTags, "note", "Session 'sp'",
            "LastWillTopic is not used by a SPARKPLUG session", 0 },
        { "duplicate metric", kNodeIds, R"(<Tag Name="x" Session="sp"/><Tag Name="x" Session="sp"/>)", "warning",
            "Tag 'x'", "metric name 'x' is already the tag at line", 1 },
        { "the node's own metric", kNodeIds, R"(<Tag Name="Node Control/Rebirth" Session="sp"/>)", "warning",
            "Tag 'Node Control/Rebirth'", "is the node's own", 1 },
        { "unknown Type", kNodeIds, R"(<Tag Name="t" Session="sp" Type="99"/>)", "note", "Tag 't'",
            "Type 99 selects no datatype: the metric is a Double", 0 },
        { "no tags", kNodeIds, "", "warning", "Session 'sp'", "is a Sparkplug node without tags", 1 },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        TempDir caseDir;
        const CheckRun run = check(caseDir.write("case.xml", sparkplugConfig(r.attrs, r.tags).text()));
        EXPECT_TRUE(hasFinding(run.out, r.level, r.where, r.text)) << run.out;
        // Compared besides the level, so a second finding of a higher level makes the row fail.
        EXPECT_EQ(run.status, r.status) << run.out;
    }

    // A subscribing session with the word reads plain numbers.
    Config sub;
    // The payload type on the receiving side: Direction is SUB, so the session is no node and the
    // ids are not asked for.
    sub.sessions = R"(<Session Name="s" Direction="SUB" Broker="main" Topic="t" PayloadType="SPARKPLUG"/>)";
    sub.tags = R"(<Tag Name="v" Session="s"/>)";
    const CheckRun run = check(dir.write("sub.xml", sub.text()));
    EXPECT_TRUE(hasFinding(run.out, "warning", "Session 's'", "SPARKPLUG on a session that does not publish"))
        << run.out;
}

} // namespace
