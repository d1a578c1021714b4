// The command line of bench_e2e.
#pragma once

#include <string>
#include <vector>

namespace e2e
{

struct Options {
    std::string mode;
    long count = 100000;
    std::vector<int> qos { 0, 1 };
    std::vector<std::string> layouts { "flat", "nested" };
    int reps = 3;
    double timeLimit = 60;
    std::string driverLog;
    int idleSeconds = 10;
    int sessions = 200;
    int tagsPerSession = 25;
    long values = 1000000;
    bool supportBroker = false;
    int tags = 50; // inbound and outbound sessions' tags
    std::vector<int> hostThreads { 1 }; // outbound: host threads writing at once, one driver run each
    std::vector<int> subscribers { 1, 8 }; // inbound-sessions: subscribing sessions, one driver run each
    int window = 0; // publisher: most sends awaiting completion; 0 = no bound
    std::string client = "raw"; // inbound publisher: "raw" socket writer or "paho"
    // publish helper
    std::string uri, topic, kind = "flat", clientId = "bench-pub";
};

std::vector<std::string> splitList(const std::string& s);

void usage();

bool parseOptions(int argc, char** argv, Options& o);

} // namespace e2e
