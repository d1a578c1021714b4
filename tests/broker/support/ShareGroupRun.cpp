/*
 * Runs a shared-subscription test with real processes and tallies what arrived. The member
 * processes start first and must log that they subscribed; only then do the mosquitto_pub
 * processes send the numbers 1 to o.messages. Once both groups have ended, the members' value
 * files are read back and counted for duplicates, gaps and rate. Files live in one scratch folder
 * and pass configuration, input and results between the processes.
 */
#include "support/ShareGroupRun.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/Process.h"

namespace brokertest
{

namespace
{

// One entry of a member's values file: the number received and its arrival time in milliseconds.
struct Arrival {
    long value;
    long long atMs;
};

// Members differ only in their client id. The filter seq/# covers the topics seq/0, seq/1 and so
// on that the publishers use, and the $share prefix makes the broker give each message to one
// member of the group.
std::string memberConfig(const ShareRunOptions& o, int m)
{
    return "<Options><BrokerList><Broker Name=\"P\" Host=\"127.0.0.1\" Port=\"" + std::to_string(o.brokerPort)
        + "\" ReconnectInterval=\"1\" ProtocolVersion=\"" + std::to_string(o.protocolVersion)
        + "\"/></BrokerList><SessionList><Session Name=\"m\" Direction=\"SUB\" Broker=\"P\" Topic=\"$share/" + o.group
        + "/seq/#\" QoS=\"1\" ClientId=\"member-" + std::to_string(m)
        + "\" MaxQueueSize=\"0\"/></SessionList><Tags><Tag Session=\"m\" JSONPath=\"seq\"/></Tags></Options>";
}

std::vector<Arrival> readArrivals(const std::string& path)
{
    std::vector<Arrival> out;
    std::ifstream in(path);
    Arrival a {};
    while (in >> a.value >> a.atMs)
        out.push_back(a);
    return out;
}

bool waitAll(const std::vector<pid_t>& pids, std::chrono::seconds bound)
{
    bool all = true;
    // waitForExit stands first so that it runs for every PID even after one has failed. The bound
    // applies to each process in turn, so three stuck ones take three times as long.
    for (pid_t p : pids)
        all = waitForExit(p, bound) && all;
    return all;
}

} // namespace

ShareRunResult runShareGroup(const ShareRunOptions& o)
{
    ShareRunResult r;
    TempDir dir("share");
    std::vector<pid_t> members;
    for (int m = 0; m < o.members; ++m) {
        const std::string cfg = dir.file("member" + std::to_string(m) + ".xml");
        writeTextFile(cfg, memberConfig(o, m));
        members.push_back(spawnProcess({ o.memberPath, cfg, dir.file("values" + std::to_string(m) + ".txt"), "2" },
            dir.file("member" + std::to_string(m) + ".log")));
    }
    // One deadline for all members together, not 20 seconds each.
    const auto subscribedBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int m = 0; m < o.members; ++m) {
        const std::string log = dir.file("member" + std::to_string(m) + ".log");
        while (readTextFile(log).find("subscribed\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > subscribedBy) {
                r.error = "member " + std::to_string(m) + " did not subscribe:\n" + readTextFile(log);
                for (pid_t p : members)
                    ::kill(p, SIGTERM);
                waitAll(members, std::chrono::seconds(10));
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A stopped member keeps its connection and subscription but reads nothing, so the messages
    // pile up until SIGCONT.
    if (o.backlog)
        for (pid_t p : members)
            ::kill(p, SIGSTOP);
    std::vector<pid_t> publishers;
    for (int k = 0; k < o.publishers; ++k) {
        std::ostringstream lines;
        // Deals the numbers out in turn: with 3 publishers and 10 messages, k = 0 sends 1, 4, 7,
        // 10, k = 1 sends 2, 5, 8 and k = 2 sends 3, 6, 9.
        for (int i = 1 + k; i <= o.messages; i += o.publishers)
            lines << "{\"seq\":" << i << "}\n";
        const std::string file = dir.file("feed" + std::to_string(k) + ".txt");
        writeTextFile(file, lines.str());
        // The shell is there for the input redirection; exec then replaces it, so the PID waited
        // for is mosquitto_pub itself.
        publishers.push_back(
            spawnProcess({ "sh", "-c",
                             "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(o.brokerPort) + " -q 1 -i feeder"
                                 + std::to_string(k) + " -t seq/" + std::to_string(k) + " -l < " + file },
                dir.file("feed" + std::to_string(k) + ".log")));
    }
    const bool published = waitAll(publishers, std::chrono::seconds(120));
    // Sent even when publishing failed, since a stopped member could never end.
    if (o.backlog)
        for (pid_t p : members)
            ::kill(p, SIGCONT);
    const bool ended = waitAll(members, std::chrono::seconds(150));
    if (!published || !ended) {
        r.error = !published ? "a publisher did not finish" : "a member did not finish";
        return r;
    }
    // One slot more than messages, so that a value is its own index; slot 0 stays unused.
    std::vector<int> seen(static_cast<size_t>(o.messages) + 1, 0);
    long long first = -1;
    long long last = -1;
    long total = 0;
    for (int m = 0; m < o.members; ++m) {
        r.values.emplace_back();
        for (const Arrival& a : readArrivals(dir.file("values" + std::to_string(m) + ".txt"))) {
            r.values.back().push_back(a.value);
            ++total;
            // A value seen three times adds two duplicates. One outside the range still counts
            // towards total and the rate.
            if (a.value >= 1 && a.value <= o.messages && seen[static_cast<size_t>(a.value)]++ > 0)
                ++r.duplicates;
            first = first < 0 || a.atMs < first ? a.atMs : first;
            last = a.atMs > last ? a.atMs : last;
        }
    }
    for (int i = 1; i <= o.messages; ++i)
        r.missing += seen[static_cast<size_t>(i)] == 0 ? 1 : 0;
    // 5000 arrivals between 2000 and 12000 ms give 10 seconds and a rate of 500. With no arrival,
    // or all at the same millisecond, seconds is 0 and the rate stays 0 instead of dividing by it.
    r.seconds = first < 0 ? 0 : static_cast<double>(last - first) / 1000.0;
    r.aggregateRate = r.seconds > 0 ? static_cast<double>(total) / r.seconds : 0;
    // Says only that the run completed; missing and duplicates are left for the caller to judge.
    r.ok = true;
    return r;
}

} // namespace brokertest
