// drvhost run as an integrator runs it: a child process on a configuration
// of the test's own, against a real broker where values must travel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ConfigBuilder.h"
#include "common/TextLines.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"

using namespace brokertest;
using namespace std::chrono_literals;

namespace {

const std::string kDrvhost = DRVHOST_PATH;

// One PUB session in publish mode 0 and one SUB session on the same topic,
// with the subscriber's tags at the same paths as the publisher's. The
// publisher retains, so a value published just before the subscription is
// registered still reaches the subscriber.
std::string twoSessionConfig(int port)
{
    testcommon::ConfigBuilder c;
    c.broker("B", port, "ReconnectInterval=\"1\"");
    c.session("pubSess", "PUB", "B", "drv/x", "PublishMode=\"0\" Retain=\"1\" ClientId=\"drvhost-pub\"");
    c.session("subSess", "SUB", "B", "drv/x", "ClientId=\"drvhost-sub\"");
    c.tag("temp", "pubSess", "JSONPath=\"temp\"");
    c.tag("hum", "pubSess", "JSONPath=\"env.hum\"");
    c.tag("tempIn", "subSess", "JSONPath=\"temp\"");
    c.tag("humIn", "subSess", "JSONPath=\"env.hum\"");
    c.tag("room temp", "pubSess", "JSONPath=\"room\"");
    return c.text();
}

using testcommon::linesOf;

// A plain line's stamp "[t=S.Ss] " and the text after it.
bool splitStamp(const std::string& line, double& t, std::string& rest)
{
    const size_t close = line.find("s] ");
    if (line.rfind("[t=", 0) != 0 || close == std::string::npos)
        return false;
    t = std::stod(line.substr(3, close - 3));
    rest = line.substr(close + 3);
    return true;
}

// The text of every line after its stamp.
std::vector<std::string> unstamped(const std::string& output)
{
    std::vector<std::string> out;
    double t = 0;
    std::string rest;
    for (const std::string& line : linesOf(output))
        if (splitStamp(line, t, rest))
            out.push_back(rest);
    return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that starts with `prefix`, or -1.
int findPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

struct Snapshot {
    double t = 0;
    int index = -1;
    std::string name;
    std::string session;
    std::string value;
    std::string quality;
};

// "IDX NAME session=S value=V quality=Q age=Nms", NAME possibly quoted.
bool parseTagLine(const std::string& text, Snapshot& s)
{
    const size_t space = text.find(' ');
    const size_t fields = text.find(" session=");
    if (space == std::string::npos || fields == std::string::npos || space >= fields ||
        text.find_first_not_of("0123456789") != space)
        return false;
    s.index = std::stoi(text.substr(0, space));
    s.name = text.substr(space + 1, fields - space - 1);
    std::istringstream in(text.substr(fields + 1));
    std::map<std::string, std::string> kv;
    for (std::string field; in >> field;) {
        const size_t eq = field.find('=');
        if (eq == std::string::npos)
            return false;
        kv[field.substr(0, eq)] = field.substr(eq + 1);
    }
    const std::string& age = kv["age"];
    if (kv.size() != 4 || age.size() < 3 || age.compare(age.size() - 2, 2, "ms") != 0)
        return false;
    s.session = kv["session"];
    s.value = kv["value"];
    s.quality = kv["quality"];
    return true;
}

// The periodic tag lines of a plain run.
std::vector<Snapshot> snapshots(const std::string& output)
{
    std::vector<Snapshot> out;
    std::string rest;
    for (const std::string& line : linesOf(output)) {
        Snapshot s;
        if (splitStamp(line, s.t, rest) && parseTagLine(rest, s))
            out.push_back(s);
    }
    return out;
}

std::map<int, int> linesPerTag(const std::vector<Snapshot>& shots)
{
    std::map<int, int> count;
    for (const Snapshot& s : shots)
        ++count[s.index];
    return count;
}

class DrvhostRun : public testing::Test {
protected:
    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = dir_.file(name);
        writeTextFile(path, text);
        return path;
    }

    // A configuration whose broker port has nothing listening: the sessions
    // keep failing to connect, which is all a test of the host side needs.
    std::string offlineConfig() { return file("offline.xml", twoSessionConfig(freeLoopbackPort())); }

    CommandResult drvhost(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s)
    {
        args.insert(args.begin(), kDrvhost);
        return runCommand(args, timeout);
    }

    TempDir dir_{"drvhost-run"};
};

TEST_F(DrvhostRun, ScriptCarriesValuesFromPublisherToSubscriber)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    const std::string config = file("driver.xml", twoSessionConfig(broker.port()));
    const std::string log = dir_.file("driver.log");
    const std::string script = file("script.txt", "# wait for both connections, then write by name and by index\n"
                                                  "wait-log 10000 [Session pubSess] connected to broker\n"
                                                  "wait-log 10000 [Session subSess] subscribed to\n"
                                                  "write temp 21.5\n"
                                                  "wait-value tempIn 21.5 10000\n"
                                                  "write 1 55\n"
                                                  "wait-value 3 55 10000\n"
                                                  "sleep 600\n"
                                                  "drain tempIn\n"
                                                  "drain 3\n"
                                                  "read humIn\n"
                                                  "status\n"
                                                  "quit\n");
    const CommandResult r = drvhost({"run", config, "--script", script, "--log", log, "--interval", "200"});
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);

    // Names resolve to the configuration's positions in both directions.
    EXPECT_TRUE(hasLine(lines, "write 0 temp value=21.5 rc=0")) << r.output;
    EXPECT_TRUE(hasLine(lines, "write 1 hum value=55 rc=0")) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-value tempIn 21.5 10000: ok after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-value 3 55 10000: ok after "), -1) << r.output;

    // The periodic lines show the values arriving on the subscribing side.
    bool tempArrived = false;
    bool humArrived = false;
    for (const Snapshot& s : snapshots(r.output)) {
        tempArrived |= s.index == 2 && s.name == "tempIn" && s.session == "subSess" && s.value == "21.5" &&
                       s.quality == "fresh(0x00)";
        humArrived |= s.index == 3 && s.name == "humIn" && s.value == "55" && s.quality == "fresh(0x00)";
    }
    EXPECT_TRUE(tempArrived) << r.output;
    EXPECT_TRUE(humArrived) << r.output;

    // Two publishes, so two queued arrivals per subscribing tag, in order.
    const int tempDrain = findPrefix(lines, "drain 2 tempIn rc=2 entries=2");
    ASSERT_NE(tempDrain, -1) << r.output;
    EXPECT_EQ(lines[tempDrain + 1].rfind("drain 2 tempIn #0 value=21.5 quality=fresh(0x00) age=", 0), 0u);
    EXPECT_EQ(lines[tempDrain + 2].rfind("drain 2 tempIn #1 value=21.5 quality=fresh(0x00) age=", 0), 0u);
    const int humDrain = findPrefix(lines, "drain 3 humIn rc=2 entries=2");
    ASSERT_NE(humDrain, -1) << r.output;
    EXPECT_EQ(lines[humDrain + 1].rfind("drain 3 humIn #0 value=0 quality=fresh(0x00) age=", 0), 0u);
    EXPECT_EQ(lines[humDrain + 2].rfind("drain 3 humIn #1 value=55 quality=fresh(0x00) age=", 0), 0u);

    EXPECT_NE(findPrefix(lines, "read 3 humIn session=subSess value=55 quality=fresh(0x00) age="), -1) << r.output;
    EXPECT_TRUE(hasLine(lines, "status driver=Running tags=5")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopping: quit")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopped cleanly")) << r.output;

    // The driver's log went to the file and nowhere else.
    const std::string logText = readTextFile(log);
    EXPECT_NE(logText.find("[Session subSess] subscribed to 'drv/x'"), std::string::npos) << logText;
    EXPECT_NE(logText.find("[MQTT Driver] MQTT Driver stopped"), std::string::npos) << logText;
    EXPECT_EQ(r.output.find("] INFO "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("connecting to"), std::string::npos) << r.output;
}

TEST_F(DrvhostRun, ForBoundsTheRunWithOneLinePerTagPerInterval)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    const std::string config = file("driver.xml", twoSessionConfig(broker.port()));
    const CommandResult r = drvhost({"run", config, "--for", "3", "--interval", "500"});
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_TRUE(hasLine(lines, "stopping: --for elapsed")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopped cleanly")) << r.output;

    // Every snapshot holds every tag, with the stamps moving forward.
    const std::vector<Snapshot> shots = snapshots(r.output);
    const std::map<int, int> perTag = linesPerTag(shots);
    ASSERT_EQ(perTag.size(), 5u) << r.output;
    for (const auto& entry : perTag) {
        EXPECT_EQ(entry.second, perTag.begin()->second) << "tag " << entry.first;
        EXPECT_GE(entry.second, 2) << "tag " << entry.first;
    }
    double lastT = -1;
    for (const Snapshot& s : shots) {
        if (s.index != 0)
            continue;
        EXPECT_GT(s.t, lastT);
        lastT = s.t;
    }
    // A name with a blank stays one token; an unwritten tag keeps the
    // default initial quality.
    EXPECT_NE(findPrefix(lines, "4 \"room temp\" session=pubSess value=0 quality=not-topical(0x40) age="), -1)
        << r.output;

    // Without --log and without a terminal the log stays on standard error.
    EXPECT_NE(r.output.find("[MQTT Driver] MQTT Driver stopped"), std::string::npos) << r.output;
}

TEST_F(DrvhostRun, StopSignalsStopTheDriverCleanly)
{
    const std::string config = offlineConfig();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string out = dir_.file("signal" + std::to_string(sig) + ".txt");
        const pid_t pid = spawnProcess({kDrvhost, "run", config, "--interval", "100"}, out);
        ASSERT_GT(pid, 0);
        // Signal only once the run is under way: the first snapshot is out.
        bool running = false;
        for (int i = 0; i < 200 && !running; ++i) {
            running = !snapshots(readTextFile(out)).empty();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(running) << readTextFile(out);
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_TRUE(waitForExit(pid, 20s, &status)) << readTextFile(out);
        ASSERT_TRUE(WIFEXITED(status)) << readTextFile(out);
        EXPECT_EQ(WEXITSTATUS(status), 0) << readTextFile(out);
        const std::vector<std::string> lines = unstamped(readTextFile(out));
        EXPECT_TRUE(hasLine(lines, sig == SIGINT ? "stopping: signal SIGINT" : "stopping: signal SIGTERM"));
        EXPECT_TRUE(hasLine(lines, "stopped cleanly")) << readTextFile(out);
    }
}

TEST_F(DrvhostRun, CommandsFromStandardInput)
{
    const std::string config = offlineConfig();
    const std::string input = "write temp 3\n"
                              "read temp\n"
                              "write \"room temp\" 4\n"
                              "read 4\n"
                              "read 9\n"
                              "write temp abc\n"
                              "write temp\n"
                              "bogus\n"
                              "help\n"
                              "quit\n";
    const std::string inputFile = file("input.txt", input);
    const CommandResult r = runCommand({"/bin/sh", "-c", "exec \"$0\" run \"$1\" < \"$2\"", kDrvhost, config, inputFile},
                                       60s);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_TRUE(hasLine(lines, "write 0 temp value=3 rc=0")) << r.output;
    EXPECT_NE(findPrefix(lines, "read 0 temp session=pubSess value=3 quality=fresh(0x00) age="), -1) << r.output;
    EXPECT_TRUE(hasLine(lines, "write 4 \"room temp\" value=4 rc=0")) << r.output;
    EXPECT_NE(findPrefix(lines, "read 4 \"room temp\" session=pubSess value=4 quality=fresh(0x00) age="), -1)
        << r.output;
    EXPECT_TRUE(hasLine(lines, "error: read: no tag '9' (the configuration has 5 tags)")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: write: 'abc' is not a number")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: usage: write TAG VALUE")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: unknown command 'bogus' (try help)")) << r.output;
    EXPECT_NE(findPrefix(lines, "  wait-quality TAG WORD MS"), -1) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopping: quit")) << r.output;
}

TEST_F(DrvhostRun, ScriptHoldsLaterCommandsUntilAWaitEnds)
{
    const std::string config = offlineConfig();
    const std::string script = file("script.txt", "wait-quality tempIn fresh 300\n"
                                                  "wait-log 100 anything\n"
                                                  "wait-quality tempIn sideways 100\n"
                                                  "wait-value tempIn x 100\n"
                                                  "write temp 2\n"
                                                  "wait-value temp 2 5000\n"
                                                  "wait-quality 0 fresh 5000\n"
                                                  "wait-quality tempIn 0x40 5000\n"
                                                  "quit\n"
                                                  "write temp 9\n");
    const CommandResult r = drvhost({"run", config, "--script", script});
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    // The subscriber never connects, so its tag never turns fresh.
    const int timedOut = findPrefix(lines, "wait-quality tempIn fresh 300: timed out after ");
    ASSERT_NE(timedOut, -1) << r.output;
    const int waited = std::stoi(lines[timedOut].substr(lines[timedOut].rfind("after ") + 6));
    EXPECT_GE(waited, 300);
    EXPECT_LT(timedOut, findPrefix(lines, "write 0 temp value=2 rc=0")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: wait-log: the log is watched only when it goes to a file (--log FILE)"));
    EXPECT_TRUE(hasLine(lines, "error: wait-quality: unknown quality word 'sideways'")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: wait-value: 'x' is not a number")) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-value temp 2 5000: ok after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-quality 0 fresh 5000: ok after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-quality tempIn 0x40 5000: ok after "), -1) << r.output;
    // Nothing after quit runs.
    EXPECT_EQ(findPrefix(lines, "write 0 temp value=9"), -1) << r.output;
}

TEST_F(DrvhostRun, WaitLogSeesOnlyThisRunsPartOfTheLog)
{
    const std::string config = offlineConfig();
    const std::string log = file("driver.log", "left over from an earlier run: MQTT_Init()\n");
    const std::string script = file("script.txt", "wait-log 300 left over\n"
                                                  "wait-log 5000 MQTT_Init()\n"
                                                  "quit\n");
    const CommandResult r = drvhost({"run", config, "--script", script, "--log", log});
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_NE(findPrefix(lines, "wait-log 300 left over: timed out after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-log 5000 MQTT_Init(): ok after "), -1) << r.output;
    // The file is appended to, not replaced.
    EXPECT_EQ(readTextFile(log).rfind("left over from an earlier run", 0), 0u);
}

TEST_F(DrvhostRun, UsageAndLoadErrors)
{
    const std::string config = offlineConfig();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, 1, "no command given"},
        {{"bogus"}, 1, "unknown command 'bogus'"},
        {{"--help"}, 0, "3  run only: the driver did not stop within 5 seconds"},
        {{"run"}, 1, "run needs a configuration file"},
        {{"run", config, "--bogus", "1"}, 1, "unknown option '--bogus'"},
        {{"run", config, "--interval", "0"}, 1, "bad value '0' for --interval"},
        {{"run", config, "--for", "-1"}, 1, "bad value '-1' for --for"},
        {{"run", config, "--log"}, 1, "option --log needs a value"},
        {{"run", config, "extra"}, 1, "unexpected argument 'extra'"},
        {{"run", dir_.file("missing.xml")}, 1, "cannot read configuration"},
        {{"run", file("noopts.xml", "<Other/>")}, 1, "has no <Options> element"},
        {{"run", config, "--script", dir_.file("missing.txt")}, 1, "cannot read script"},
        {{"run", config, "--driver", dir_.file("missing.so")}, 1, "cannot load driver"},
        {{"run", config, "--driver", LOGGER_LIBRARY_PATH}, 1, "the plug-in has no entry point 'create'"},
        {{"run", config, "--log", dir_.path() + "/no/such/dir/log"}, 1, "cannot open log file"},
        {{"decode", config}, 1, "decode needs CONFIG SESSION PAYLOAD_FILE..."},
        {{"encode", config}, 1, "encode needs CONFIG SESSION"},
        {{"check"}, 1, "check needs a configuration file"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        const CommandResult r = drvhost(c.args, 30s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

} // namespace
