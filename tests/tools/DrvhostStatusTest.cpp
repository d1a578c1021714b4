// drvhost run's view of the driver's counters: the `status` command's
// session lines and the --status-json file, against a real broker.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/MiniJson.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"

using namespace brokertest;
using namespace std::chrono_literals;

namespace
{

// A publishing session in mode 0 and a subscribing one on the same topic,
// one tag each.
std::string config(int port)
{
    // Both tags use the same JSON path on the same topic, so a value written to "out" comes back
    // on "in". The port need not have a listener: one test passes a closed one.
    return "<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port)
        + "\" ReconnectInterval=\"1\"/></BrokerList><SessionList>"
          "<Session Name=\"pubSess\" Direction=\"PUB\" Broker=\"B\" Topic=\"drv/s\" PublishMode=\"0\"/>"
          "<Session Name=\"subSess\" Direction=\"SUB\" Broker=\"B\" Topic=\"drv/s\"/>"
          "</SessionList><Tags><Tag Name=\"out\" Session=\"pubSess\" JSONPath=\"v\"/>"
          "<Tag Name=\"in\" Session=\"subSess\" JSONPath=\"v\"/></Tags></Options>";
}

// The text of each output line after its "[t=S.Ss] " stamp.
std::vector<std::string> unstamped(const std::string& output)
{
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // In "[t=1.2s] stopped" this finds position 6, and skipping the three characters of "s] "
        // leaves "stopped".
        const size_t close = line.find("s] ");
        // Both conditions are needed: a log line such as "[Session pubSess] connected" also
        // contains "s] " and would otherwise be cut in the middle. Lines without a stamp are
        // dropped.
        if (line.rfind("[t=", 0) == 0 && close != std::string::npos)
            out.push_back(line.substr(close + 3));
    }
    return out;
}

// Gives the first matching line, or an empty string when there is none, which callers check before
// searching the line for fields.
std::string lineStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0)
            return l;
    return std::string();
}

// Sends two values through the broker, then compares the counters seen in two places: the status
// lines printed while the driver runs, and the JSON file left behind after it has stopped.
TEST(DrvhostStatus, StatusShowsEachSessionsCountersAndTheFileHoldsTheDocument)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    TempDir dir("drvhost-status");
    const std::string cfg = dir.file("driver.xml");
    writeTextFile(cfg, config(broker.port()));
    const std::string script = dir.file("script.txt");
    // Each write is followed by a wait for its value on the subscribing side, so the two messages
    // go out and arrive one at a time and the counters can be checked for exact numbers.
    writeTextFile(script,
        "wait-log 10000 [Session pubSess] connected to broker\n"
        "wait-log 10000 [Session subSess] subscribed to\n"
        "write out 7\n"
        "wait-value in 7 10000\n"
        "write out 8\n"
        "wait-value in 8 10000\n"
        "sleep 600\n"
        "status\n"
        "quit\n");
    const std::string json = dir.file("status.json");
    const CommandResult r = runCommand({ DRVHOST_PATH, "run", cfg, "--script", script, "--log", dir.file("driver.log"),
                                           "--interval", "200", "--status-json", json },
        60s);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);

    const std::string pub = lineStarting(lines, "session pubSess PUB connected broker=B (127.0.0.1:");
    ASSERT_FALSE(pub.empty()) << r.output;
    // The blanks on both sides make each number match whole, so published=2 does not accept 20.
    // Each payload, {"v":7} and then {"v":8}, is 7 bytes long, hence 14 bytes out here and 14 in
    // on the subscribing side.
    for (const char* field :
        { " connections=1 ", " published=2 ", " bytesOut=14 ", " publishRefusals=0 ", " received=0 " })
        EXPECT_NE(pub.find(field), std::string::npos) << field << " in " << pub;
    const std::string sub = lineStarting(lines, "session subSess SUB connected broker=B");
    ASSERT_FALSE(sub.empty()) << r.output;
    for (const char* field :
        { " subscriptions=1 ", " received=2 ", " bytesIn=14 ", " valuesQueued=2 ", " published=0 " })
        EXPECT_NE(sub.find(field), std::string::npos) << field << " in " << sub;

    // Written every interval while the driver ran, and once more after it
    // stopped: the last word is the stopped driver's.
    minijson::Value doc;
    std::string error;
    // Read only after the child has exited, so this is the final document and not one from the
    // middle of the run.
    const std::string text = readTextFile(json);
    ASSERT_TRUE(minijson::parse(text, doc, &error)) << error << "\n" << text;
    EXPECT_EQ(doc["state"].text, "offline");
    EXPECT_EQ(doc["reason"].text, "stopped");
    // Must hold before the entries are indexed. They follow the configuration's order: 0
    // publishes, 1 subscribes.
    ASSERT_EQ(doc["sessions"].items.size(), 2u);
    EXPECT_EQ(doc["sessions"][0]["counters"]["published"].asUnsigned(), 2u);
    EXPECT_EQ(doc["sessions"][1]["counters"]["received"].asUnsigned(), 2u);
    // A separate script checks the file against the schema, which covers the document's form
    // beyond the few fields compared above; exit status 0 means it conforms.
    const CommandResult valid = runCommand({ "node", STATUS_VALIDATOR_PATH, STATUS_SCHEMA_PATH, json }, 60s);
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
}

// A buffering session (bound 2) and a plain one, both without a broker: 5
// writes to the buffering one leave 2 buffered and 3 dropped, shown after
// its counters; the plain one's write is a refusal and it has no buffer
// words. At stop the memory backlog counts dropped too, in the last document.
TEST(DrvhostStatus, StatusShowsTheBufferCountersOfABufferingSession)
{
    TempDir dir("drvhost-status");
    const std::string cfg = dir.file("driver.xml");
    // The port is a free one with no broker behind it, so neither session can connect and each
    // write meets the offline path.
    writeTextFile(cfg,
        "<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(freeLoopbackPort())
            + "\" ReconnectInterval=\"1\"/></BrokerList><SessionList>"
              "<Session Name=\"bufSess\" Direction=\"PUB\" Broker=\"B\" Topic=\"drv/b\" PublishMode=\"0\" "
              "QoS=\"1\" OfflineBuffer=\"1\" OfflineBufferSize=\"2\"/>"
              "<Session Name=\"plainSess\" Direction=\"PUB\" Broker=\"B\" Topic=\"drv/p\" PublishMode=\"0\"/>"
              "</SessionList><Tags><Tag Name=\"buf\" Session=\"bufSess\" JSONPath=\"v\"/>"
              "<Tag Name=\"plain\" Session=\"plainSess\" JSONPath=\"v\"/></Tags></Options>");
    const std::string script = dir.file("script.txt");
    // Waiting for the connection attempt makes sure that the session has started before the five
    // writes reach it.
    writeTextFile(script,
        "wait-log 10000 [Session bufSess] connecting to\n"
        "write buf 1\nwrite buf 2\nwrite buf 3\nwrite buf 4\nwrite buf 5\n"
        "write plain 1\n"
        "status\n"
        "quit\n");
    const std::string json = dir.file("status.json");
    const CommandResult r = runCommand({ DRVHOST_PATH, "run", cfg, "--script", script, "--log", dir.file("driver.log"),
                                           "--interval", "200", "--status-json", json },
        60s);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = unstamped(r.output);

    const std::string buf = lineStarting(lines, "session bufSess PUB not-connected");
    ASSERT_FALSE(buf.empty()) << r.output;
    // With room for 2, five writes give sfBufferedTotal=5, of which 2 are held and 3 dropped. The
    // last field is matched without a trailing blank so that it may end the line.
    for (const char* field : { " published=0 ", " publishRefusals=0 ", " sfBufferedNow=2 ", " sfBufferedTotal=5 ",
             " sfReplayed=0 ", " sfDropped=3 ", " sfResent=0" })
        EXPECT_NE(buf.find(field), std::string::npos) << field << " in " << buf;
    const std::string plain = lineStarting(lines, "session plainSess PUB not-connected");
    ASSERT_FALSE(plain.empty()) << r.output;
    EXPECT_NE(plain.find(" publishRefusals=1 "), std::string::npos) << plain;
    // The buffer counters all begin with "sf", so this one search rules out every one of them.
    EXPECT_EQ(plain.find(" sf"), std::string::npos) << plain;

    minijson::Value doc;
    std::string error;
    const std::string text = readTextFile(json);
    ASSERT_TRUE(minijson::parse(text, doc, &error)) << error << "\n" << text;
    EXPECT_EQ(doc["reason"].text, "stopped");
    const minijson::Value& sf = doc["sessions"][0]["storeAndForward"];
    // The status line showed 2 held and 3 dropped; stopping gives up the 2 held ones, so the file
    // shows 0 held and 3 + 2 = 5 dropped, while the total stays 5.
    EXPECT_EQ(sf["bufferedNow"].asUnsigned(), 0u) << text;
    EXPECT_EQ(sf["bufferedTotal"].asUnsigned(), 5u) << text;
    EXPECT_EQ(sf["dropped"].asUnsigned(), 5u) << text;
    // A session without a buffer still has the key, holding an empty object, so a reader can tell
    // it from a buffer whose counters are all 0.
    EXPECT_TRUE(doc["sessions"][1]["storeAndForward"].isObject()) << text;
    EXPECT_TRUE(doc["sessions"][1]["storeAndForward"].members.empty()) << text;
    const CommandResult valid = runCommand({ "node", STATUS_VALIDATOR_PATH, STATUS_SCHEMA_PATH, json }, 60s);
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
}

// The status path lies in a directory that does not exist. One second at 200 ms gives several
// attempts to write it, yet there must be a single report and a normal exit.
TEST(DrvhostStatus, AnUnwritableStatusFileIsReportedOnceAndTheRunGoesOn)
{
    TempDir dir("drvhost-status");
    const std::string cfg = dir.file("driver.xml");
    writeTextFile(cfg, config(freeLoopbackPort()));
    const CommandResult r = runCommand({ DRVHOST_PATH, "run", cfg, "--for", "1", "--interval", "200", "--log",
                                           dir.file("driver.log"), "--status-json", dir.file("missing/status.json") },
        30s);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    size_t reports = 0;
    // Each search starts one character past the previous hit, so every occurrence is counted once.
    for (size_t p = r.output.find("--status-json:"); p != std::string::npos; p = r.output.find("--status-json:", p + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << r.output;
}

} // namespace
