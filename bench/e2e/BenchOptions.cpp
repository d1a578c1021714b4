/*
 * Turns the command line of bench_e2e into an Options, where a field whose option is not given
 * keeps its default. The arguments are read once from left to right: the mode, then names each
 * followed by a value, except for the one flag that stands alone. List values pass through
 * splitList and replace the default list as a whole. A false result can leave the Options partly
 * filled in, so it is not to be used then.
 */
#include "BenchOptions.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace e2e
{

// Empty items are dropped: "0,,1," gives "0" and "1", and "," gives an empty list. Spaces stay
// part of their item.
std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

void usage()
{
    std::puts("usage: bench_e2e MODE [options]\n"
              "  MODE: inbound | inbound-sessions | outbound | outbound-sparkplug | idle | memory | publish (helper)\n"
              "  --count N          messages or writes per run (100000)\n"
              "  --qos LIST         0,1 (both)\n"
              "  --layout LIST      flat,nested (inbound; both)\n"
              "  --reps N           alternating reference/driver runs (3)\n"
              "  --time-limit S     bound of each configuration in seconds (60)\n"
              "  --driver-log PATH  where the driver's log goes (a temp file)\n"
              "  --idle-seconds S   idle measurement window (10)\n"
              "  --sessions N --tags-per-session N   idle/memory load (200, 25)\n"
              "  --values N         values queued in the memory mode (1000000)\n"
              "  --support-broker   use the test-support broker (logs every message)\n"
              "  --tags N           tags of the inbound and outbound sessions (50)\n"
              "  --host-threads LIST  outbound: host threads writing at once, e.g. 1,4 (1)\n"
              "  --subscribers LIST  inbound-sessions: subscribing sessions, one stream each (1,8)\n"
              "  --window N         publisher: most sends awaiting completion (0: none)\n"
              "  --publisher raw|paho  inbound stream: packets written straight to a socket (raw),\n"
              "                     or the asynchronous Paho client\n"
              "  publish: --uri U --topic T --qos Q --count N --kind flat|nested|outbound\n"
              "           --client-id ID --publisher raw|paho");
}

bool parseOptions(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return false;
    // Taken as it stands; an unknown mode is not turned down here.
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Tested before a value is asked for, so the flag may be the last argument.
        if (a == "--support-broker") {
            o.supportBroker = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        // Whatever follows a name is its value, even if it looks like an option: "--topic --qos"
        // sets the topic to "--qos". The increment keeps the loop from reading the value as the
        // next name.
        const std::string v = argv[++i];
        if (a == "--count")
            o.count = std::atol(v.c_str());
        else if (a == "--qos") {
            // Cleared first so that "--qos 1" leaves just 1 instead of adding to the default 0 and
            // 1.
            o.qos.clear();
            for (const std::string& q : splitList(v))
                o.qos.push_back(std::atoi(q.c_str()));
        } else if (a == "--layout")
            o.layouts = splitList(v);
        else if (a == "--reps")
            o.reps = std::max(1, std::atoi(v.c_str()));
        else if (a == "--time-limit")
            o.timeLimit = std::atof(v.c_str());
        else if (a == "--driver-log")
            o.driverLog = v;
        else if (a == "--idle-seconds")
            o.idleSeconds = std::atoi(v.c_str());
        else if (a == "--sessions")
            o.sessions = std::atoi(v.c_str());
        else if (a == "--tags-per-session")
            o.tagsPerSession = std::atoi(v.c_str());
        else if (a == "--values")
            o.values = std::atol(v.c_str());
        else if (a == "--tags")
            o.tags = std::max(1, std::atoi(v.c_str()));
        else if (a == "--host-threads") {
            // Each entry is raised to at least 1. Text that is no number reads as 0, so "x,4"
            // gives 1 and 4.
            o.hostThreads.clear();
            for (const std::string& h : splitList(v))
                o.hostThreads.push_back(std::max(1, std::atoi(h.c_str())));
        } else if (a == "--subscribers") {
            o.subscribers.clear();
            for (const std::string& n : splitList(v))
                o.subscribers.push_back(std::max(1, std::atoi(n.c_str())));
        } else if (a == "--window")
            o.window = std::atoi(v.c_str());
        else if (a == "--uri")
            o.uri = v;
        else if (a == "--topic")
            o.topic = v;
        else if (a == "--kind")
            o.kind = v;
        else if (a == "--client-id")
            o.clientId = v;
        else if (a == "--publisher")
            o.client = v;
        else
            return false;
    }
    // Catches what the conversions let through: "--count abc" reads as 0 and fails here, and
    // "--qos ," leaves an empty list.
    return o.count > 0 && !o.qos.empty() && !o.hostThreads.empty();
}

} // namespace e2e
