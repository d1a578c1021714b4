// drvhost run as an integrator runs it: a child process on a configuration
// of the test's own, against a real broker where values must travel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DrvhostRunFixture.h"

namespace
{

using namespace drvhostrun;

// Each test runs drvhost as a child process and judges it by its exit status and captured output.
// A test writes its configuration, and any script or input, into the fixture's directory, starts
// the child and then reads what it printed. Nearly every check needs the stamps stripped first,
// and lines ending in an age or elapsed time are matched by prefix because those numbers differ
// from run to run. Two tests start a real broker because values or connections must travel; the
// others use the offline configuration.
TEST_F(DrvhostRun, ScriptCarriesValuesFromPublisherToSubscriber)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    // The broker must be up before this line, since its port goes into the configuration text.
    const std::string config = file("driver.xml", twoSessionConfig(broker.port()));
    const std::string log = dir_.file("driver.log");
    // Both log waits come before the first write: a message published before the subscription
    // exists would not reach the subscriber, and the drain counts below would fall short. Each
    // wait-value then holds the script until the written value has gone through the broker and
    // come back.
    const std::string script = file("script.txt",
        "# wait for both connections, then write by name and by index\n"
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
    // The 600 ms sleep in the script spans about three of these 200 ms intervals, so periodic
    // lines are printed after the last value has arrived. The log must go to a file because
    // wait-log watches nothing else.
    const CommandResult r = drvhost({ "run", config, "--script", script, "--log", log, "--interval", "200" });
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);

    // Names resolve to the configuration's positions in both directions.
    EXPECT_TRUE(hasLine(lines, "write 0 temp value=21.5 rc=0")) << r.output;
    // The script addressed this tag by index alone; the answer gives both index and name.
    EXPECT_TRUE(hasLine(lines, "write 1 hum value=55 rc=0")) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-value tempIn 21.5 10000: ok after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-value 3 55 10000: ok after "), -1) << r.output;

    // The periodic lines show the values arriving on the subscribing side.
    bool tempArrived = false;
    bool humArrived = false;
    // The flags are or-ed over all snapshots, so early ones that still show the initial values do
    // no harm; one matching line per tag is enough.
    for (const Snapshot& s : snapshots(r.output)) {
        tempArrived |= s.index == 2 && s.name == "tempIn" && s.session == "subSess" && s.value == "21.5"
            && s.quality == "fresh(0x00)";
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
    // Each publish carries both tags. The first, caused by writing temp, sends 21.5 with hum still
    // at 0; the second, caused by writing hum, sends 21.5 and 55. So temp queues 21.5 twice while
    // hum queues 0 and then 55.
    EXPECT_EQ(lines[humDrain + 1].rfind("drain 3 humIn #0 value=0 quality=fresh(0x00) age=", 0), 0u);
    EXPECT_EQ(lines[humDrain + 2].rfind("drain 3 humIn #1 value=55 quality=fresh(0x00) age=", 0), 0u);

    // The script reads humIn after draining it, so this also shows that emptying the queue leaves
    // the current value in place.
    EXPECT_NE(findPrefix(lines, "read 3 humIn session=subSess value=55 quality=fresh(0x00) age="), -1) << r.output;
    EXPECT_TRUE(hasLine(lines, "status driver=Running tags=5")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopping: quit")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopped cleanly")) << r.output;

    // The driver's log went to the file and nowhere else.
    const std::string logText = readTextFile(log);
    EXPECT_NE(logText.find("[Session subSess] subscribed to 'drv/x'"), std::string::npos) << logText;
    EXPECT_NE(logText.find("[MQTT Driver] MQTT Driver stopped"), std::string::npos) << logText;
    // Replies to wait-log repeat the text waited for, so "connected to broker" would turn up in
    // the output anyway. These two checks use log words that the script does not contain.
    EXPECT_EQ(r.output.find("] INFO "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("connecting to"), std::string::npos) << r.output;
}

// No script is given, so only the time limit ends this run. It checks that the snapshots are
// complete and evenly counted, and that the log reaches the captured output when no log file is
// named.
TEST_F(DrvhostRun, ForBoundsTheRunWithOneLinePerTagPerInterval)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    const std::string config = file("driver.xml", twoSessionConfig(broker.port()));
    // --for counts seconds and --interval milliseconds, so about 3000 / 500 = 6 snapshots are due.
    // The test demands only two, which leaves room for a slow machine.
    const CommandResult r = drvhost({ "run", config, "--for", "3", "--interval", "500" });
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_TRUE(hasLine(lines, "stopping: --for elapsed")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopped cleanly")) << r.output;

    // Every snapshot holds every tag, with the stamps moving forward.
    const std::vector<Snapshot> shots = snapshots(r.output);
    const std::map<int, int> perTag = linesPerTag(shots);
    // Checked before the loop, which takes the first entry's count as the measure for the rest. A
    // snapshot cut short at the stop would leave the later tags one line behind.
    ASSERT_EQ(perTag.size(), 5u) << r.output;
    for (const auto& entry : perTag) {
        EXPECT_EQ(entry.second, perTag.begin()->second) << "tag " << entry.first;
        EXPECT_GE(entry.second, 2) << "tag " << entry.first;
    }
    // Starts below zero so that a first stamp of 0 still counts as forward.
    double lastT = -1;
    for (const Snapshot& s : shots) {
        // One tag stands for its whole snapshot; the lines of a single snapshot may share a stamp,
        // which would break the strict comparison.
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

// Each signal gets its own child, and the exit must be the program's own doing rather than death
// by the signal.
TEST_F(DrvhostRun, StopSignalsStopTheDriverCleanly)
{
    const std::string config = offlineConfig();
    for (int sig : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(sig);
        // With a file for each signal, nothing printed in the first round can satisfy the second
        // round's wait for a snapshot.
        const std::string out = dir_.file("signal" + std::to_string(sig) + ".txt");
        // Started in the background, because the test needs the process id while the child is
        // still running.
        const pid_t pid = spawnProcess({ kDrvhost, "run", config, "--interval", "100" }, out);
        // A pid of 0 or -1 must never reach kill() below: it would signal the test's own process
        // group or every process it may signal.
        ASSERT_GT(pid, 0);
        // Signal only once the run is under way: the first snapshot is out.
        bool running = false;
        // At most 200 tries with 50 ms pauses, so roughly ten seconds before the test gives up.
        for (int i = 0; i < 200 && !running; ++i) {
            running = !snapshots(readTextFile(out)).empty();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(running) << readTextFile(out);
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_TRUE(waitForExit(pid, 20s, &status)) << readTextFile(out);
        // False if the signal's default action ended the process. The exit status on the next line
        // has meaning only once this holds.
        ASSERT_TRUE(WIFEXITED(status)) << readTextFile(out);
        EXPECT_EQ(WEXITSTATUS(status), 0) << readTextFile(out);
        const std::vector<std::string> lines = unstamped(readTextFile(out));
        EXPECT_TRUE(hasLine(lines, sig == SIGINT ? "stopping: signal SIGINT" : "stopping: signal SIGTERM"));
        EXPECT_TRUE(hasLine(lines, "stopped cleanly")) << readTextFile(out);
    }
}

// Feeds commands through standard input, mixing good ones with refused ones; every refusal must be
// answered and the next command still carried out.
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
    // The shell is there only for the redirection. Arguments after the command string become $0,
    // $1 and $2, quoted so that paths with blanks survive, and exec puts drvhost in the shell's
    // place so that the exit status is its own.
    const CommandResult r
        = runCommand({ "/bin/sh", "-c", "exec \"$0\" run \"$1\" < \"$2\"", kDrvhost, config, inputFile }, 60s);
    ASSERT_FALSE(r.timedOut) << r.output;
    // Four of the commands are refused, yet the status stays 0; the same mistakes in a script
    // would make it 1.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_TRUE(hasLine(lines, "write 0 temp value=3 rc=0")) << r.output;
    // No broker is connected here: a written tag turns fresh from the write itself.
    EXPECT_NE(findPrefix(lines, "read 0 temp session=pubSess value=3 quality=fresh(0x00) age="), -1) << r.output;
    EXPECT_TRUE(hasLine(lines, "write 4 \"room temp\" value=4 rc=0")) << r.output;
    EXPECT_NE(findPrefix(lines, "read 4 \"room temp\" session=pubSess value=4 quality=fresh(0x00) age="), -1)
        << r.output;
    // Five tags have indexes 0 to 4, so 9 is neither a name nor a valid index.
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
    // The first line runs into its time limit and the next three are refused, which makes four
    // failures. The script carries on past them, the remaining waits succeed, and the write after
    // quit must not run.
    const std::string script = file("script.txt",
        "wait-quality tempIn fresh 300\n"
        "wait-log 100 anything\n"
        "wait-quality tempIn sideways 100\n"
        "wait-value tempIn x 100\n"
        "write temp 2\n"
        "wait-value temp 2 5000\n"
        "wait-quality 0 fresh 5000\n"
        "wait-quality tempIn 0x40 5000\n"
        "quit\n"
        "write temp 9\n");
    const CommandResult r = drvhost({ "run", config, "--script", script });
    ASSERT_FALSE(r.timedOut) << r.output;
    // A script whose waits time out or whose commands are refused fails.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    // The subscriber never connects, so its tag never turns fresh.
    const int timedOut = findPrefix(lines, "wait-quality tempIn fresh 300: timed out after ");
    ASSERT_NE(timedOut, -1) << r.output;
    // Takes the digits behind the last "after "; 6 is the length of that text, and stoi stops at
    // the first character that is not a digit.
    const int waited = std::stoi(lines[timedOut].substr(lines[timedOut].rfind("after ") + 6));
    EXPECT_GE(waited, 300);
    // Also fails if the write never ran, since the missing line gives -1, which is below any valid
    // index.
    EXPECT_LT(timedOut, findPrefix(lines, "write 0 temp value=2 rc=0")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: wait-log: the log is watched only when it goes to a file (--log FILE)"));
    EXPECT_TRUE(hasLine(lines, "error: wait-quality: unknown quality word 'sideways'")) << r.output;
    EXPECT_TRUE(hasLine(lines, "error: wait-value: 'x' is not a number")) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-value temp 2 5000: ok after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-quality 0 fresh 5000: ok after "), -1) << r.output;
    // A quality may be given as a number too. 0x40 is what an unwritten tag starts with, so this
    // wait can succeed although the subscriber never connects.
    EXPECT_NE(findPrefix(lines, "wait-quality tempIn 0x40 5000: ok after "), -1) << r.output;
    // Nothing after quit runs.
    EXPECT_EQ(findPrefix(lines, "write 0 temp value=9"), -1) << r.output;
}

// The log file exists before the run. "left over" stands only in the old line, so waiting for it
// must time out, while MQTT_Init() is logged again by this run and must be found.
TEST_F(DrvhostRun, WaitLogSeesOnlyThisRunsPartOfTheLog)
{
    const std::string config = offlineConfig();
    const std::string log = file("driver.log", "left over from an earlier run: MQTT_Init()\n");
    const std::string script = file("script.txt",
        "wait-log 300 left over\n"
        "wait-log 5000 MQTT_Init()\n"
        "quit\n");
    const CommandResult r = drvhost({ "run", config, "--script", script, "--log", log });
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output; // the first wait times out, as it should
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_NE(findPrefix(lines, "wait-log 300 left over: timed out after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "failed: script line 1: wait-log 300 left over: timed out after "), -1) << r.output;
    EXPECT_NE(findPrefix(lines, "wait-log 5000 MQTT_Init(): ok after "), -1) << r.output;
    // The file is appended to, not replaced.
    EXPECT_EQ(readTextFile(log).rfind("left over from an earlier run", 0), 0u);
}

TEST_F(DrvhostRun, UsageAndLoadErrors)
{
    const std::string config = offlineConfig();
    // One row: the arguments after the program name, the expected exit status, and a piece of text
    // that must occur somewhere in the output.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // Building the table also writes noopts.xml, whereas dir_.file() only forms a path, so the
    // "missing" files really are missing. Mistakes on the command line exit with 2, things that
    // cannot be read, loaded or opened with 1, and requests for help or the version with 0.
    const std::vector<Case> cases = {
        { {}, 2, "no command given" },
        { { "bogus" }, 2, "unknown command 'bogus'" },
        { { "--help" }, 0, "3  run only: the driver did not stop within 5 seconds" },
        { { "run" }, 2, "run needs a configuration file" },
        { { "run", config, "--bogus", "1" }, 2, "unknown option '--bogus'" },
        { { "run", config, "--interval", "0" }, 2, "bad value '0' for --interval" },
        { { "run", config, "--for", "-1" }, 2, "bad value '-1' for --for" },
        { { "run", config, "--log" }, 2, "option --log needs a value" },
        { { "run", config, "extra" }, 2, "unexpected argument 'extra'" },
        { { "run", dir_.file("missing.xml") }, 1, "cannot read configuration" },
        { { "run", file("noopts.xml", "<Other/>") }, 1, "has no <Options> element" },
        { { "run", config, "--script", dir_.file("missing.txt") }, 1, "cannot read script" },
        { { "run", config, "--driver", dir_.file("missing.so") }, 1, "cannot load driver" },
        { { "run", config, "--driver", LOGGER_LIBRARY_PATH }, 1, "the plug-in has no entry point 'create'" },
        { { "run", config, "--log", dir_.path() + "/no/such/dir/log" }, 1, "cannot open log file" },
        { { "decode", config }, 2, "decode needs CONFIG SESSION PAYLOAD_FILE..." },
        { { "encode", config }, 2, "encode needs CONFIG SESSION" },
        { { "check" }, 2, "check needs a configuration file" },
        { { "check", config, "--jsno" }, 2, "unexpected argument '--jsno' for check" },
        { { "help", "nope" }, 2, "no command 'nope' to explain" },
        // Every command answers --help, even with other arguments around it.
        { { "run", config, "--help" }, 0, "usage: drvhost run CONFIG [--driver PATH]" },
        { { "check", "--help" }, 0, "usage: drvhost check CONFIG [--json]" },
        { { "decode", "-h" }, 0, "usage: drvhost decode CONFIG SESSION PAYLOAD_FILE..." },
        { { "encode", config, "--help" }, 0, "usage: drvhost encode CONFIG SESSION" },
        { { "help", "run" }, 0, "wait-value TAG VALUE MS" },
        { { "--version" }, 0, "drvhost " DRVHOST_VERSION "\n" },
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " " + a;
        // All rows share the checks below, so the joined arguments are what tells a failing row
        // from the others.
        SCOPED_TRACE(shown);
        const CommandResult r = drvhost(c.args, 30s);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

} // namespace
