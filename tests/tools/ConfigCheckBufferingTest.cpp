// `drvhost check` on the store-and-forward attributes: each one that has no
// effect, collides or cannot work is reported; a sound buffering session is
// clean and its report says where it buffers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigCheck.h"

namespace fs = std::filesystem;

namespace
{

// Runs the configuration checker in-process on small generated files and inspects the report it
// prints. Each run writes one file into a temporary folder, with a fixed broker and tag list and
// four sessions whose extra attributes the test chooses, then collects the exit status and the
// text. The first test walks a table in which a row adds one mistake and expects one finding, so
// the base configuration must itself give none. The second looks in the text and JSON reports for
// the place and size of each buffer.
class Folder
{
public:
    Folder()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cfgcheck-buffer-XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    ~Folder()
    {
        // With an error code the removal reports a file system failure there instead of throwing
        // out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct CheckResult {
    // 0 for no findings, 1 when there are only warnings, 2 when there is an error.
    int status;
    std::string out;
};

// The tags are fixed and name all four sessions, so `sessions` must define each of them. Tag a1
// puts the key "ts" into pubA's payload, which is what the colliding TimestampKey case relies on;
// pubB has no such tag and can use "ts" freely.
CheckResult checkText(const Folder& dir, const std::string& sessions, bool json = false)
{
    const std::string file = dir.path() + "/buffering.xml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the checker opens the file. Each call overwrites the file of the one before.
    std::ofstream(file) << "<?xml version=\"1.0\"?>\n<Options>\n"
                        << "<Drv name=\"t\" type=\"MQTT_Client\" LogLevel=\"4\" DefaultQuality=\"64\"/>\n"
                        << "<BrokerList>\n<Broker Name=\"main\" Host=\"127.0.0.1\" Port=\"1883\"/>\n</BrokerList>\n"
                        << "<SessionList>\n"
                        << sessions << "\n</SessionList>\n<Tags>\n"
                        << "<Tag Name=\"a1\" Session=\"pubA\" JSONPath=\"ts\"/>\n"
                        << "<Tag Name=\"a2\" Session=\"pubA\" JSONPath=\"a.y\"/>\n"
                        << "<Tag Name=\"b1\" Session=\"pubB\" JSONPath=\"b.x\"/>\n"
                        << "<Tag Name=\"r1\" Session=\"rawC\"/>\n"
                        << "<Tag Name=\"s1\" Session=\"subD\" JSONPath=\"v\"/>\n"
                        << "</Tags>\n</Options>\n";
    std::ostringstream out, err;
    CheckResult run;
    run.status = runConfigCheck(file, json, out, err);
    run.out = out.str();
    return run;
}

// Direction and payload type follow from the name: subD is the one subscriber and rawC the one RAW
// session, while pubA and pubB publish JSON. `extra` goes in as written, so it must be complete
// attributes with their quotes.
std::string session(const std::string& name, const std::string& extra)
{
    const char* direction = name == "subD" ? "SUB" : "PUB";
    const char* type = name == "rawC" ? "RAW" : "JSON";
    return "<Session Name=\"" + name + "\" Direction=\"" + direction + "\" Broker=\"main\" Topic=\"t/" + name
        + "\" PayloadType=\"" + type + "\" " + extra + "/>\n";
}

// Four sessions without any buffering attribute besides the one under test.
std::string sessions(
    const std::string& pubA, const std::string& pubB = "", const std::string& rawC = "", const std::string& subD = "")
{
    return session("pubA", pubA) + session("pubB", pubB) + session("rawC", rawC) + session("subD", subD);
}

std::vector<std::string> warningsAndErrors(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Searching backwards from position 0 can match only at the start of the line, so these words
    // further inside a line do not count.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("warning: ", 0) == 0 || line.rfind("error: ", 0) == 0)
            lines.push_back(line);
    return lines;
}

struct Case {
    const char* name;
    // Extra attributes for the session of the same name; an empty string leaves that session
    // plain.
    std::string pubA, pubB, rawC, subD;
    const char* expected; // part of the one finding; null: none
    // Whether the finding is an error, which also decides the expected status: 2 if so, otherwise
    // 1.
    bool error;
};

TEST(ConfigCheckBuffering, EachMistakeIsOneFinding)
{
    Folder dir;
    // Only a path: the test does not create this folder. The sound case uses it and expects no
    // finding, so a missing folder is accepted when its parent exists, whereas "/a/b" lacks its
    // parent and is reported.
    const std::string spool = dir.path() + "/spool";
    const std::string aFile = dir.path() + "/plain-file";
    // Creates a regular file, for the case where the spool path exists but is not a folder.
    std::ofstream(aFile) << "x";
    const std::vector<Case> cases = {
        { "sound", "", "OfflineBufferSize=\"1000\" OfflineSpoolDir=\"" + spool + "\" TimestampKey=\"ts\"", "", "",
            nullptr, false },
        { "bound without switch", "", "OfflineBuffer=\"0\" OfflineBufferSize=\"100\"", "", "",
            "OfflineBuffer=\"0\" keeps buffering off", false },
        { "bound on a subscriber", "", "", "", "OfflineBufferSize=\"100\"", "the session does not publish", false },
        { "spool without bound", "", "OfflineSpoolDir=\"" + spool + "\"", "", "",
            "OfflineSpoolDir has no effect without buffering", false },
        { "key on RAW", "", "", "TimestampKey=\"ts\"", "", "no effect on RAW payloads", false },
        { "key on a subscriber", "", "", "", "TimestampKey=\"ts\"", "TimestampKey has no effect", false },
        { "key collides", "TimestampKey=\"ts\"", "", "", "", "the payload would carry that key twice", false },
        { "spool is a file", "", "OfflineBufferSize=\"10\" OfflineSpoolDir=\"" + aFile + "\"", "", "",
            "is not a folder", false },
        { "spool parent missing", "", "OfflineBufferSize=\"10\" OfflineSpoolDir=\"" + dir.path() + "/a/b\"", "", "",
            "cannot be created", false },
        { "shared spool file", "ClientId=\"same\" OfflineBufferSize=\"10\" OfflineSpoolDir=\"" + spool + "\"",
            "ClientId=\"same\" OfflineBufferSize=\"10\" OfflineSpoolDir=\"" + spool + "\"", "", "",
            "shares its spool file", true },
        { "negative bound", "", "OfflineBufferSize=\"-5\"", "", "", "OfflineBufferSize", false },
    };
    for (const Case& c : cases) {
        // The rows share the same assertions, so the row's name is added to any failure message.
        SCOPED_TRACE(c.name);
        const CheckResult run = checkText(dir, sessions(c.pubA, c.pubB, c.rawC, c.subD));
        const std::vector<std::string> found = warningsAndErrors(run.out);
        if (c.expected == nullptr) {
            EXPECT_TRUE(found.empty()) << run.out;
            EXPECT_EQ(run.status, 0) << run.out;
            continue;
        }
        // Two sessions with one client id are also told so by the link check.
        std::vector<std::string> mine;
        for (const std::string& line : found)
            if (line.find("is also used by session") == std::string::npos)
                mine.push_back(line);
        // Fatal, because the lines below read mine[0]. It ends the whole test, so later rows do
        // not run.
        ASSERT_EQ(mine.size(), 1u) << run.out;
        EXPECT_NE(mine[0].find(c.expected), std::string::npos) << mine[0];
        EXPECT_EQ(mine[0].rfind(c.error ? "error: " : "warning: ", 0), 0u) << mine[0];
        EXPECT_EQ(run.status, c.error ? 2 : 1);
    }
}

TEST(ConfigCheckBuffering, TheReportSaysWhereASessionBuffers)
{
    Folder dir;
    const std::string spool = dir.path() + "/spool";
    // The slash in the client id must turn into an underscore, so "line/2" gives a file name
    // starting with "line_2-" directly inside the spool folder. Only that beginning is compared.
    // The RAW session has a bound but no folder, so it must be reported as buffering in memory.
    const CheckResult text = checkText(dir,
        sessions("", "ClientId=\"line/2\" OfflineBufferSize=\"500\" OfflineSpoolDir=\"" + spool + "\"",
            "OfflineBufferSize=\"20\""));
    EXPECT_NE(text.out.find("offline buffer: 500 payloads, spool '" + spool + "/line_2-"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("offline buffer: 20 payloads, in memory"), std::string::npos) << text.out;
    // The other two sessions do not buffer, and the report must leave that out rather than print a
    // size of 0.
    EXPECT_EQ(text.out.find("offline buffer: 0"), std::string::npos) << text.out;
    // The same settings must also appear in the JSON form, with the size as a number and the key
    // as a string.
    const CheckResult json = checkText(dir, sessions("", "OfflineBufferSize=\"500\" TimestampKey=\"t1\""), true);
    EXPECT_NE(json.out.find("\"offlineBufferSize\":500"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"timestampKey\":\"t1\""), std::string::npos) << json.out;
}

} // namespace
