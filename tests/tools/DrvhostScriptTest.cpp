// drvhost run in scripts and beside a person: a failed script line sets the
// exit status and is named, standard input acts while the script waits, and
// each session's connection state is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DrvhostRunFixture.h"

namespace
{

using namespace drvhostrun;

// A script is a test: every line that fails is named, and the run's status
// says whether any did.
TEST_F(DrvhostRun, ScriptFailuresNameTheirLinesAndTheStatus)
{
    const std::string config = offlineConfig();
    const std::string script = file("script.txt",
        "# line 1\n"
        "write temp 5\n"
        "wait-value temp 6 200\n"
        "wait-value temp 5 5000\n"
        "bogus\n"
        "read 99\n"
        "sleep 10\n"
        "quit\n");
    const CommandResult r = drvhost({ "run", config, "--script", script });
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    std::vector<std::string> failed;
    for (const std::string& line : lines)
        if (line.rfind("failed: ", 0) == 0)
            failed.push_back(line);
    ASSERT_EQ(failed.size(), 3u) << r.output;
    EXPECT_EQ(failed[0].rfind("failed: script line 3: wait-value temp 6 200: timed out after ", 0), 0u) << r.output;
    EXPECT_EQ(failed[1], "failed: script line 5: bogus") << r.output;
    EXPECT_EQ(failed[2], "failed: script line 6: read 99") << r.output;
    EXPECT_NE(r.output.find("drvhost: the script failed at script line 3: wait-value temp 6 200: timed out after "),
        std::string::npos)
        << r.output;

    // The same commands typed on standard input fail nothing: a person sees
    // the answers.
    const std::string input = file("input.txt", "bogus\nread 99\nquit\n");
    const CommandResult typed
        = runCommand({ "/bin/sh", "-c", "exec \"$0\" run \"$1\" < \"$2\"", kDrvhost, config, input }, 60s);
    EXPECT_EQ(typed.exitCode, 0) << typed.output;
}

// quit and help on standard input act at once while the script sleeps.
TEST_F(DrvhostRun, StandardInputActsWhileTheScriptWaits)
{
    const std::string config = offlineConfig();
    const std::string script = file("script.txt", "sleep 30000\nwrite temp 9\n");
    const std::string input = file("input.txt", "help\nstatus\nquit\n");
    const auto began = std::chrono::steady_clock::now();
    const CommandResult r = runCommand(
        { "/bin/sh", "-c", "exec \"$0\" run \"$1\" --script \"$2\" < \"$3\"", kDrvhost, config, script, input }, 60s);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);
    EXPECT_NE(findPrefix(lines, "  wait-quality TAG WORD MS"), -1) << r.output;
    EXPECT_TRUE(hasLine(lines, "status driver=Running tags=5")) << r.output;
    EXPECT_TRUE(hasLine(lines, "stopping: quit")) << r.output;
    EXPECT_EQ(findPrefix(lines, "write 0 temp"), -1) << r.output;
}

// Each session's connection state, from the driver's log: a line when it
// changes, and in status.
TEST_F(DrvhostRun, SessionStatesShowWhatTheLogSays)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    const int closedPort = freeLoopbackPort();
    const std::string config = file("driver.xml",
        "<Options><BrokerList><Broker Name=\"up\" Host=\"127.0.0.1\" Port=\"" + std::to_string(broker.port())
            + "\"/><Broker Name=\"down\" Host=\"127.0.0.1\" Port=\"" + std::to_string(closedPort)
            + "\"/></BrokerList><SessionList>"
              "<Session Name=\"good\" Direction=\"SUB\" Broker=\"up\" Topic=\"a\"/>"
              "<Session Name=\"bad\" Direction=\"SUB\" Broker=\"down\" Topic=\"b\"/>"
              "<Session Name=\"off\" Direction=\"SUB\" Broker=\"up\" Topic=\"c\" Enable=\"0\"/>"
              "</SessionList><Tags><Tag Name=\"g\" Session=\"good\" JSONPath=\"v\"/></Tags></Options>");
    const std::string script = file("script.txt",
        "wait-quality g 0x40 100\n" // the driver has loaded
        "sleep 1500\n"
        "status\n"
        "quit\n");
    for (const bool toFile : { false, true }) {
        SCOPED_TRACE(toFile ? "--log FILE" : "log on standard error");
        std::vector<std::string> args = { "run", config, "--script", script };
        if (toFile) {
            args.push_back("--log");
            args.push_back(dir_.file("driver.log"));
        }
        const CommandResult r = drvhost(args);
        ASSERT_FALSE(r.timedOut) << r.output;
        const std::vector<std::string> lines = unstamped(r.output);
        EXPECT_TRUE(hasLine(lines, "session good connected")) << r.output;
        EXPECT_TRUE(hasLine(lines, "session bad connect failed rc=-1")) << r.output;
        EXPECT_TRUE(hasLine(lines, "status session good connected")) << r.output;
        EXPECT_TRUE(hasLine(lines, "status session bad connect failed rc=-1")) << r.output;
        EXPECT_TRUE(hasLine(lines, "status session off disabled")) << r.output;
        // The log still goes where it went.
        EXPECT_EQ(r.output.find("[Session good] connected to broker") != std::string::npos, !toFile) << r.output;
    }
}

} // namespace
