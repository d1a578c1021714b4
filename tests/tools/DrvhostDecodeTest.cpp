// drvhost decode and encode: offline results checked case by case, and
// checked against what the driver itself does with the same messages
// through a real broker.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "common/TextLines.h"
#include "config/MqttGlobals.h"
#include "payload/SparkplugCodec.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// Runs the drvhost program as a child process and judges its decode and encode commands by exit
// status and printed text. The offline tests write a small configuration and payload files into a
// temporary folder, run the program on them and compare the report with fixed expectations. The
// tests against the driver start it in this process with a real broker, record the tag values it
// reads or the message it publishes, then give drvhost the same configuration and bytes. Decode
// output passes through parseReports, which turns the text into one map of tag results per
// payload, so that it can be compared with the driver's readings tag by tag.
const std::string kDrvhost = DRVHOST_PATH;

// Sessions without brokers: decode and encode need none, and the loader's
// complaints about them must not reach the output.
const char* const kOfflineConfig = R"(<Options><SessionList>
  <Session Name="js" Direction="SUB" Topic="a" PayloadType="JSON"/>
  <Session Name="bin" Direction="SUB" Topic="b" PayloadType="BINARY"/>
  <Session Name="raw" Direction="SUB" Topic="c" PayloadType="RAW"/>
  <Session Name="out" Direction="PUB" Topic="d"/>
</SessionList><Tags>
  <Tag Name="ab" Session="js" JSONPath="$.a.b"/>
  <Tag Name="c" Session="js" JSONPath="c"/>
  <Tag Name="d" Session="js" JSONPath="d" Init="4"/>
  <Tag Name="none" Session="js" JSONPath=""/>
  <Tag Name="lo" Session="bin" ByteOffset="2" Length="2"/>
  <Tag Name="far" Session="bin" ByteOffset="3" Length="2"/>
  <Tag Name="r1" Session="raw"/>
  <Tag Name="r2" Session="raw"/>
  <Tag Name="o" Session="out" JSONPath="o.p" Init="1.25"/>
</Tags></Options>)";

using testcommon::linesOf;

// One tag line of a decode report.
struct Decoded {
    double value = 0;
    // Starts at -1 so that an unfilled result cannot pass for a fresh one, whose quality is 0.
    int quality = -1;
    // Stays empty when the tag line carries no reason field, which is how the comparison with the
    // driver recognises a tag that was found.
    std::string reason;
};

// The reports of a decode run, one map (tag index to result) per payload.
std::vector<std::map<int, Decoded>> parseReports(const std::string& output)
{
    std::vector<std::map<int, Decoded>> reports;
    for (const std::string& line : linesOf(output)) {
        // A header at the start of a line opens a new map, and the tag lines after it go there. A
        // payload without tag lines still gets its empty map, so reports[i] keeps matching the
        // i-th payload.
        if (line.rfind("payload ", 0) == 0) {
            reports.emplace_back();
            continue;
        }
        const size_t v = line.find(" value=");
        const size_t q = line.find(" quality=");
        // Tag lines are indented by two spaces and carry both fields. Text before the first header
        // is skipped as well, because reports.back() below needs at least one map.
        if (reports.empty() || line.rfind("  ", 0) != 0 || v == std::string::npos || q == std::string::npos)
            continue;
        Decoded d;
        // The 7 skips " value=", and strtod stops by itself at the space before the quality field.
        d.value = std::strtod(line.c_str() + v + 7, nullptr);
        // The quality is taken from the number in brackets, not from the words:
        // "not-topical+missing-from-last-payload(0xc0)" gives 192. The search starts at the
        // quality field, and strtol stops at the closing bracket.
        const size_t hex = line.find("(0x", q);
        d.quality = static_cast<int>(std::strtol(line.c_str() + hex + 3, nullptr, 16));
        // The opening text including its quote is 9 characters long. The length subtracts 10 so
        // that the closing quote at the end of the line is dropped too.
        const size_t reason = line.find(" reason=\"");
        if (reason != std::string::npos)
            d.reason = line.substr(reason + 9, line.size() - reason - 10);
        // The tag index follows the two spaces of indent and ends at the next space, so "  2 d
        // value=4" is stored under 2. These are the indexes the driver's readTag takes, which lets
        // the two be compared directly.
        reports.back()[std::atoi(line.c_str() + 2)] = d;
    }
    return reports;
}

// Fixture for runs that need no broker. Each test gets its own folder with the offline
// configuration already written, and can add payloads or further configurations through file().
class DrvhostOffline : public testing::Test
{
protected:
    std::string file(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir_.file(name);
        writeTextFile(path, bytes);
        return path;
    }

    // The arguments are taken by value, so putting the program's path in front leaves the caller's
    // list unchanged, as the loops over case tables need. A run is given at most 30 seconds.
    CommandResult drvhost(std::vector<std::string> args)
    {
        args.insert(args.begin(), kDrvhost);
        return runCommand(args, 30s);
    }

    // Must stay declared before config_: members are initialised in this order, and the
    // initialiser of config_ calls file(), which uses this folder.
    TempDir dir_ { "drvhost-decode" };
    const std::string config_ = file("offline.xml", kOfflineConfig);
};

TEST_F(DrvhostOffline, DecodeShowsValuesQualitiesAndReasons)
{
    struct Case {
        const char* name;
        // Either a session's name or its position counted from 0, so "1" picks "bin", the second
        // session of the configuration.
        std::string session;
        // A std::string with an explicit length where needed, because the binary payloads contain
        // zero bytes that would end a C string early.
        std::string payload;
        std::vector<std::string> lines; // every tag line of the report, in order
    };
    // Tag indexes count through the whole configuration, so "bin" starts at 4 and "raw" at 6.
    // Binary slices are read low byte first: 34 12 at offset 2 is 0x1234, or 4660, and ff 01 at
    // offset 3 is 0x01ff, or 511. With only 4 bytes, the slice at offset 3 needs one byte too many
    // and is refused. A tag that has never been found keeps its Init, or 0 without one, and shows
    // both quality bits, 0x40 and 0x80, as 0xc0.
    const std::vector<Case> cases = {
        { "json found and missed", "js", R"({"a":{"b":1.5},"c":"x"})",
            { "  0 ab value=1.5 quality=fresh(0x00)",
                "  1 c value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"not a number\"",
                "  2 d value=4 quality=not-topical+missing-from-last-payload(0xc0) reason=\"key not found\"",
                "  3 none value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"empty path\"" } },
        { "json quoted and spaced numbers", "js", R"({"c": "2.5", "a": {"b": -1e2}})",
            { "  0 ab value=-100 quality=fresh(0x00)", "  1 c value=2.5 quality=fresh(0x00)",
                "  2 d value=4 quality=not-topical+missing-from-last-payload(0xc0) reason=\"key not found\"",
                "  3 none value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"empty path\"" } },
        { "json key without a colon is no key", "js", R"({"x":"c"})",
            { "  0 ab value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"key not found\"",
                "  1 c value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"key not found\"",
                "  2 d value=4 quality=not-topical+missing-from-last-payload(0xc0) reason=\"key not found\"",
                "  3 none value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"empty path\"" } },
        { "binary slices", "bin", std::string("\x00\x00\x34\x12", 4),
            { "  4 lo value=4660 quality=fresh(0x00)",
                "  5 far value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"slice outside the "
                "payload\"" } },
        { "session by index", "1", std::string("\x00\x00\xff\xff\x01", 5),
            { "  4 lo value=65535 quality=fresh(0x00)", "  5 far value=511 quality=fresh(0x00)" } },
        { "raw number for every tag", "raw", "17.5\n",
            { "  6 r1 value=17.5 quality=fresh(0x00)", "  7 r2 value=17.5 quality=fresh(0x00)" } },
        { "raw text is no number", "raw", "abc",
            { "  6 r1 value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"not a number\"",
                "  7 r2 value=0 quality=not-topical+missing-from-last-payload(0xc0) reason=\"not a number\"" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a new process, so the tags begin again at their Init values and nothing
        // carries over from the case before.
        const CommandResult r = drvhost({ "decode", config_, c.session, file("payload.bin", c.payload) });
        std::vector<std::string> tagLines;
        for (const std::string& line : linesOf(r.output))
            if (line.rfind("  ", 0) == 0)
                tagLines.push_back(line);
        // Comparing the whole list also catches a missing, extra or reordered tag line, for
        // example a tag of another session in the report.
        EXPECT_EQ(tagLines, c.lines) << r.output;
        // A script tells from the status alone whether every tag was found.
        const bool allFound = std::none_of(c.lines.begin(), c.lines.end(),
            [](const std::string& line) { return line.find(" reason=") != std::string::npos; });
        EXPECT_EQ(r.exitCode, allFound ? 0 : 1) << r.output;
        // The summary has to appear exactly when the exit status is 1, so it is checked in both
        // directions.
        EXPECT_EQ(r.output.find("tag value(s) not found") != std::string::npos, !allFound) << r.output;
        // The loader's and the decoder's log lines stay out of the report.
        EXPECT_EQ(r.output.find("Missing <BrokerList>"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Locator"), std::string::npos) << r.output;
    }
}

TEST_F(DrvhostOffline, PayloadsApplyInTurnLikeArrivingMessages)
{
    const std::string second = file("second.json", R"({"c":3})");
    // The shell passes the program as $0, the configuration as $1 and the second file as $2, which
    // avoids quoting the paths. The "-" makes drvhost read the first payload from the pipe, and
    // printf '%s' adds no newline, hence the 13 bytes expected below.
    const CommandResult r
        = runCommand({ "/bin/sh", "-c", "printf '%s' '{\"a\":{\"b\":2}}' | exec \"$0\" decode \"$1\" js - \"$2\"",
                         kDrvhost, config_, second },
            30s);
    // Tags c, d and none find nothing in the first payload; ab, d and none
    // nothing in the second.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("drvhost: decode: 6 tag value(s) not found in the payloads"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("payload -: 13 bytes, session js (JSON)\n"), std::string::npos) << r.output;
    const auto reports = parseReports(r.output);
    // The number of reports is asserted because the lines below index into them.
    ASSERT_EQ(reports.size(), 2u) << r.output;
    EXPECT_EQ(reports[0].at(0).value, 2);
    EXPECT_EQ(reports[0].at(0).quality, 0x00);
    // The second payload lacks a.b: its value stays, and only the payload
    // bit is added to the fresh quality.
    EXPECT_EQ(reports[1].at(0).value, 2);
    // Tag ab was found once, so the 0x40 bit stays off and the result is 0x80, not the 0xc0 of a
    // tag that never had a value.
    EXPECT_EQ(reports[1].at(0).quality, 0x80);
    EXPECT_EQ(reports[1].at(0).reason, "key not found");
    EXPECT_EQ(reports[1].at(1).value, 3);
    // The first payload left tag c at 0xc0; finding it now clears both bits.
    EXPECT_EQ(reports[1].at(1).quality, 0x00);
}

TEST_F(DrvhostOffline, EncodePrintsTheSessionPayload)
{
    const CommandResult r = drvhost({ "encode", config_, "out" });
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The path "o.p" becomes an object inside an object. Equality with the whole output also
    // proves that nothing but the payload is printed, so it can be piped onwards.
    EXPECT_EQ(r.output, "{\"o\":{\"p\":1.25}}\n");
    // --precision shows what a Precision setting would send.
    const CommandResult two = drvhost({ "encode", config_, "out", "--precision", "2" });
    EXPECT_EQ(two.exitCode, 0) << two.output;
    // Precision counts significant digits, not decimals. 1.25 is exact in binary and lies halfway
    // between 1.2 and 1.3, and the tie goes to the even digit.
    EXPECT_EQ(two.output, "{\"o\":{\"p\":1.2}}\n");
    // The values lie just below and just above the accepted range, and one is no number. A bad
    // argument ends with status 2, which keeps it apart from the status 1 of a run that failed.
    for (const char* bad : { "0", "18", "x" }) {
        const CommandResult r2 = drvhost({ "encode", config_, "out", "--precision", bad });
        EXPECT_EQ(r2.exitCode, 2) << r2.output;
        EXPECT_NE(r2.output.find("for --precision (1..17)"), std::string::npos) << r2.output;
    }
}

const char* const kSparkplugConfig = R"(<Options><SessionList>
  <Session Name="sp" Direction="PUB" PayloadType="SPARKPLUG" GroupId="plant" EdgeNodeId="line1"/>
</SessionList><Tags>
  <Tag Name="speed" Session="sp" Init="1.5"/>
  <Tag Name="count" Session="sp" Type="6" Init="-3"/>
</Tags></Options>)";

TEST_F(DrvhostOffline, SparkplugEncodeAndDecodePrintMetrics)
{
    const std::string config = file("sp.xml", kSparkplugConfig);
    const CommandResult enc = drvhost({ "encode", config, "sp" });
    ASSERT_EQ(enc.exitCode, 0) << enc.output;
    // Only fragments are looked for, since the header lines go on with a size. The alias is the
    // tag index plus one, and the data message names its metric by alias alone.
    for (const char* line :
        { "NBIRTH spBv1.0/plant/NBIRTH/line1 (", "metric \"bdSeq\" UInt64 = 0", "metric \"speed\" alias 1 Double = 1.5",
            "metric \"count\" alias 2 Int32 = -3", "NDATA spBv1.0/plant/NDATA/line1 (", "metric - alias 2 Int32 = -3",
            "NDEATH spBv1.0/plant/NDEATH/line1 (" })
        EXPECT_NE(enc.output.find(line), std::string::npos) << line << "\n" << enc.output;

    // A command: a rebirth, a write by alias, one by name and an unknown alias.
    SparkplugPayload cmd;
    // Builds one metric of the command. A null name or an alias of 0 marks that field as absent,
    // so a metric can be addressed by name only or by alias only.
    auto metric = [](const char* name, uint64_t alias, uint32_t datatype, double v) {
        SparkplugMetric m;
        m.hasName = name != nullptr;
        m.name = name ? name : "";
        m.hasAlias = alias != 0;
        m.alias = alias;
        m.hasDatatype = true;
        m.datatype = datatype;
        m.value = sparkplugValueOf(datatype, v);
        return m;
    };
    // Alias 2 leads to tag 1 and the name "speed" to tag 0, which makes the two writes expected
    // below. The rebirth is reported separately and not counted as a write, and alias 77 belongs
    // to no tag.
    cmd.metrics = { metric("Node Control/Rebirth", 0, kSpBoolean, 1), metric(nullptr, 2, kSpInt32, 7),
        metric("speed", 0, kSpDouble, 2.5), metric(nullptr, 77, kSpDouble, 1) };
    const std::string ncmd = file("ncmd.bin", encodeSparkplug(cmd));
    const std::string junk = file("junk.bin", std::string("\x12\xff\xff\xff\x0f", 5));
    // Decode accepts this PUB session because it is a Sparkplug one, which receives commands; the
    // plain PUB session "out" is refused in the test further down.
    const CommandResult dec = drvhost({ "decode", config, "sp", ncmd, junk });
    // The status is 0 even though one alias is unknown and the second file cannot be decoded: both
    // are reported in the text only.
    ASSERT_EQ(dec.exitCode, 0) << dec.output;
    for (const char* line : { "(SPARKPLUG)", "metric - alias 2 Int32 = 7 -> tag 1 count",
             "metric \"speed\" Double = 2.5 -> tag 0 speed", "as NCMD: 2 write(s), rebirth", "write tag 1 count = 7",
             "write tag 0 speed = 2.5", "ignored alias 77: unknown metric", "not a Sparkplug B payload" })
        EXPECT_NE(dec.output.find(line), std::string::npos) << line << "\n" << dec.output;
}

TEST_F(DrvhostOffline, RefusesWhatTheDriverWouldNotDo)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string payload = file("p.json", "{}");
    // "9" has the form of an index but lies beyond the four sessions. The unreadable payload comes
    // after a readable one, so the check for report headers below would notice if the first had
    // been decoded before the second was opened. The missing files are only named, not written,
    // and the broken configuration lacks its closing tag.
    const std::vector<Case> cases = {
        { { "decode", config_, "nosuch", payload }, "no session 'nosuch' in the configuration" },
        { { "decode", config_, "9", payload }, "no session '9' in the configuration" },
        { { "decode", config_, "out", payload }, "has Direction=\"PUB\", not SUB" },
        { { "decode", config_, "js", payload, dir_.file("missing.bin") }, "cannot read payload file" },
        { { "decode", dir_.file("missing.xml"), "js", payload }, "cannot read configuration" },
        { { "encode", config_, "js" }, "has Direction=\"SUB\", not PUB" },
        { { "encode", file("broken.xml", "<Options>"), "out" }, "cannot read configuration" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        const CommandResult r = drvhost(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // Nothing half-done is reported.
        for (const std::string& line : linesOf(r.output))
            EXPECT_NE(line.rfind("payload ", 0), 0u) << r.output;
    }
}

// The driver in this process against a real broker, and drvhost on the
// same configuration and the same bytes.
class DrvhostAgainstDriver : public DriverFixture
{
protected:
    void SetUp() override
    {
        // A failed assertion here keeps the test body from running, so no test waits for a broker
        // or client that is not there.
        ASSERT_TRUE(broker_.isRunning()) << broker_.lastError();
        ASSERT_TRUE(client_.connect(broker_.uri(), "feeder")) << client_.lastError();
    }

    std::string file(const std::string& name, const std::string& bytes)
    {
        const std::string path = files_.file(name);
        writeTextFile(path, bytes);
        return path;
    }

    MosquittoBroker broker_;
    TestClient client_;
    TempDir files_ { "drvhost-cmp" };
};

TEST_F(DrvhostAgainstDriver, DecodeAgreesWithTheRunningDriver)
{
    // "seq" is the session's last tag: the driver decodes tags in table
    // order, so once seq shows a message's number the whole message is in.
    const std::string xml = "<Options><BrokerList>" + brokerXml("B", broker_.port())
        + "</BrokerList><SessionList><Session Name=\"in\" Direction=\"SUB\" Broker=\"B\" "
          "Topic=\"cap/in\"/></SessionList><Tags>"
          "<Tag Name=\"a\" Session=\"in\" JSONPath=\"a\"/>"
          "<Tag Name=\"bc\" Session=\"in\" JSONPath=\"$.b.c\" Init=\"9\"/>"
          "<Tag Name=\"never\" Session=\"in\" JSONPath=\"zz\"/>"
          "<Tag Name=\"seq\" Session=\"in\" JSONPath=\"seq\"/>"
          "</Tags></Options>";
    // Tag bc goes through 2, then 2 again because the second message lacks it, then -300 and 8.
    // Tag a meets text where a number belongs in the second and third messages, and "zz" is in
    // none of them.
    const std::vector<std::string> payloads = {
        R"({"a":1.5,"b":{"c":2},"seq":1})",
        R"({"a":"x","seq":2})",
        R"({"b":{"c":-3e2},"a":"-","seq":3})",
        R"({"a":7,"b":{"c":8},"seq":4})",
    };
    // Counted before the driver starts, so that the wait below is met only by a new subscription
    // and not by a line already in the log.
    const size_t subscribed = log_->count("[Session in] subscribed to");
    startDriver(xml, 4);
    ASSERT_TRUE(log_->waitFor("[Session in] subscribed to", 10s, subscribed + 1));

    std::vector<std::vector<ExternTagData>> seen;
    std::vector<std::string> args = { kDrvhost, "decode", configPath_, "in" };
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The first is retained, in case it reaches the broker before the
        // subscription does.
        ASSERT_TRUE(client_.publish("cap/in", payloads[i], 1, i == 0)) << client_.lastError();
        // The next message goes out only after this one is decoded, so each snapshot belongs to
        // exactly one message. The numbers start at 1 because seq reads 0 before anything has
        // arrived.
        ASSERT_TRUE(waitUntil(
            [&] {
                ExternTagData d {};
                return driver_.readTag(3, &d) == 0 && d.value == static_cast<double>(i + 1);
            },
            10s))
            << "message " << i + 1 << " not decoded";
        seen.emplace_back(4);
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(driver_.readTag(k, &seen.back()[static_cast<size_t>(k)]), 0);
        // The files are passed in the order of publishing. Kept values depend on the payloads
        // before them, so another order would give other results.
        args.push_back(file("p" + std::to_string(i) + ".json", payloads[i]));
    }

    const CommandResult r = runCommand(args, 30s);
    // Some messages leave tags without a value (checked below).
    ASSERT_EQ(r.exitCode, 1) << r.output;
    const auto reports = parseReports(r.output);
    ASSERT_EQ(reports.size(), payloads.size()) << r.output;
    for (size_t i = 0; i < payloads.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE("message " + std::to_string(i + 1) + ", tag " + std::to_string(k));
            // Checked first because at() throws for a tag that is not in the report.
            ASSERT_EQ(reports[i].count(k), 1u) << r.output;
            // Compared exactly, although drvhost's value has been through text: the printed digits
            // must give back the driver's own double.
            EXPECT_EQ(reports[i].at(k).value, seen[i][static_cast<size_t>(k)].value) << r.output;
            EXPECT_EQ(reports[i].at(k).quality, seen[i][static_cast<size_t>(k)].quality) << r.output;
            // A reason is given exactly where the driver flagged the tag.
            EXPECT_EQ(reports[i].at(k).reason.empty(), seen[i][static_cast<size_t>(k)].quality == 0) << r.output;
        }
    }
    // The messages exercise every outcome: fresh, kept value, never found.
    EXPECT_EQ(reports[1].at(0).reason, "not a number");
    EXPECT_EQ(reports[1].at(1).reason, "key not found");
    EXPECT_EQ(reports[2].at(0).reason, "not a number");
    EXPECT_EQ(reports[3].at(2).reason, "key not found");
}

TEST_F(DrvhostAgainstDriver, EncodeIsWhatTheDriverPublishes)
{
    // Subscribed before any driver starts, so that the first message of each case cannot be
    // missed.
    ASSERT_TRUE(client_.subscribe("enc/#", 1)) << client_.lastError();
    struct Case {
        const char* name;
        std::string payloadType;
        std::string tags;
        // Has to equal the number of Tag elements in tags, as it is handed to startDriver with the
        // configuration.
        int tagCount;
    };
    // In byte order the capital B sorts before b, and x before y within b, whatever the order of
    // the tags. The other cases cover a key with a quote and a backslash, a value that is not
    // finite, a tag with an empty path, and payload types that do not build JSON from every tag.
    // The expected text is not written out here, since the driver's own message is the reference.
    const std::vector<Case> cases = {
        { "nested keys in byte order", "JSON",
            R"(<Tag Session="s" JSONPath="b.y" Init="2"/><Tag Session="s" JSONPath="$.b.x" Init="-1.5"/><Tag Session="s" JSONPath="B" Init="1234567"/>)",
            3 },
        { "escaped key and non-finite values", "JSON",
            R"(<Tag Session="s" JSONPath="q&quot;k\" Init="0.1"/><Tag Session="s" JSONPath="n" Init="nan"/><Tag Session="s" JSONPath="" Init="5"/>)",
            3 },
        { "raw is the first tag's text", "RAW",
            R"(<Tag Session="s" JSONPath="a" Init="1e-05"/><Tag Session="s" Init="3"/>)", 2 },
        { "binary sessions publish json", "BINARY", R"(<Tag Session="s" JSONPath="v" Init="7"/>)", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message from the previous case would satisfy the wait below at once.
        client_.clear();
        // Publish mode 2 sends the initial values right after connecting.
        const std::string xml = "<Options><BrokerList>" + brokerXml("B", broker_.port())
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"B\" "
              "Topic=\"enc/s\" PublishMode=\"2\" PublishInterval=\"60\" PayloadType=\""
            + c.payloadType + "\"/></SessionList><Tags>" + c.tags + "</Tags></Options>";
        startDriver(xml, c.tagCount);
        const auto msgs = client_.waitForMessages(1, 10s);
        const CommandResult r = runCommand({ kDrvhost, "encode", configPath_, "s" }, 30s);
        // Stopped before the checks, because a failing ASSERT leaves the function, and the next
        // case needs to start a driver of its own.
        stopDriver();
        ASSERT_EQ(msgs.size(), 1u) << "nothing published";
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The payload must match byte for byte; the newline is the only thing encode adds.
        EXPECT_EQ(r.output, msgs[0].payload + "\n");
    }
}

} // namespace
