// What the tests of `drvhost run` share: the configuration they run, the
// parsing of drvhost's plain output and a fixture with a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ConfigBuilder.h"
#include "common/TextLines.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"

namespace drvhostrun
{

using namespace brokertest;
using namespace std::chrono_literals;

inline const std::string kDrvhost = DRVHOST_PATH;

// One PUB session in publish mode 0 and one SUB session on the same topic,
// with the subscriber's tags at the same paths as the publisher's. The
// publisher retains, so a value published just before the subscription is
// registered still reaches the subscriber.
inline std::string twoSessionConfig(int port)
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
inline bool splitStamp(const std::string& line, double& t, std::string& rest)
{
    const size_t close = line.find("s] ");
    if (line.rfind("[t=", 0) != 0 || close == std::string::npos)
        return false;
    t = std::stod(line.substr(3, close - 3));
    rest = line.substr(close + 3);
    return true;
}

// The text of every line after its stamp.
inline std::vector<std::string> unstamped(const std::string& output)
{
    std::vector<std::string> out;
    double t = 0;
    std::string rest;
    for (const std::string& line : linesOf(output))
        if (splitStamp(line, t, rest))
            out.push_back(rest);
    return out;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that starts with `prefix`, or -1.
inline int findPrefix(const std::vector<std::string>& lines, const std::string& prefix)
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
inline bool parseTagLine(const std::string& text, Snapshot& s)
{
    const size_t space = text.find(' ');
    const size_t fields = text.find(" session=");
    if (space == std::string::npos || fields == std::string::npos || space >= fields
        || text.find_first_not_of("0123456789") != space)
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
inline std::vector<Snapshot> snapshots(const std::string& output)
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

inline std::map<int, int> linesPerTag(const std::vector<Snapshot>& shots)
{
    std::map<int, int> count;
    for (const Snapshot& s : shots)
        ++count[s.index];
    return count;
}

class DrvhostRun : public testing::Test
{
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

    TempDir dir_ { "drvhost-run" };
};

} // namespace drvhostrun
