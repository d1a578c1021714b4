// Scale-out through a shared subscription: the aggregate rate at which N
// driver processes sharing one $share subscription decode a stream of
// sequence-numbered QoS 1 messages, against one process alone, on one
// local mosquitto that logs nothing per message.
//
// Usage: bench_share [--messages N] [--rounds N] [--members N]
// Prints one line per run and a summary; every run also checks that each
// message was decoded exactly once.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"
#include "support/ShareGroupRun.h"

using namespace brokertest;

namespace
{

// A mosquitto on a free 127.0.0.1 port that logs only start-up and errors
// and queues without bound for a member that falls behind.
class QuietBroker
{
public:
    QuietBroker()
        : dir_("bench-share-mosquitto")
    {
        port_ = freeLoopbackPort();
        writeTextFile(dir_.file("mosquitto.conf"),
            "per_listener_settings false\nuser root\nallow_anonymous true\n"
            "persistence false\nlog_dest file "
                + dir_.file("mosquitto.log")
                + "\nlog_type error\nlog_type notice\nmax_queued_messages 0\n"
                  "max_inflight_messages 0\nlistener "
                + std::to_string(port_) + " 127.0.0.1\n");
        pid_ = spawnProcess({ "mosquitto", "-c", dir_.file("mosquitto.conf") }, dir_.file("output.txt"));
        for (int i = 0; i < 500 && !tcpPortAccepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~QuietBroker()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitForExit(pid_, std::chrono::seconds(5));
        }
    }
    int port() const { return port_; }
    bool up() const { return tcpPortAccepts(port_); }

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool runOnce(int members, int messages, bool backlog, double& rate)
{
    QuietBroker broker;
    if (!broker.up()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return false;
    }
    ShareRunOptions o;
    o.brokerPort = broker.port();
    o.memberPath = SHARE_MEMBER_PATH;
    o.members = members;
    o.messages = messages;
    o.backlog = backlog;
    const ShareRunResult r = runShareGroup(o);
    if (!r.ok) {
        std::fprintf(stderr, "run failed: %s\n", r.error.c_str());
        return false;
    }
    std::string split;
    for (const auto& v : r.values)
        split += (split.empty() ? "" : "/") + std::to_string(v.size());
    std::printf("%s members=%d messages=%d seconds=%.3f rate=%.0f/s split=%s missing=%ld duplicates=%ld\n",
        backlog ? "backlog" : "live", members, messages, r.seconds, r.aggregateRate, split.c_str(), r.missing,
        r.duplicates);
    std::fflush(stdout);
    rate = r.aggregateRate;
    return r.missing == 0 && r.duplicates == 0;
}

} // namespace

int main(int argc, char** argv)
{
    int messages = 30000;
    int rounds = 3;
    int members = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--messages") == 0)
            messages = std::stoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::stoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--members") == 0)
            members = std::stoi(argv[i + 1]);
    }
    bool exact = true;
    // live: members decode while the publishers send; backlog: the stream
    // is queued at the broker first, then drained by the members together.
    for (bool backlog : { false, true }) {
        std::vector<double> one;
        std::vector<double> many;
        for (int r = 0; r < rounds; ++r) {
            double rate = 0;
            exact = runOnce(1, messages, backlog, rate) && exact;
            one.push_back(rate);
            exact = runOnce(members, messages, backlog, rate) && exact;
            many.push_back(rate);
        }
        const char* mode = backlog ? "backlog" : "live";
        const double ratio = median(one) > 0 ? median(many) / median(one) : 0;
        std::printf("share_%s_one_instance_rate %.0f\nshare_%s_%d_instances_rate %.0f\nshare_%s_speedup %.2f\n", mode,
            median(one), mode, members, median(many), mode, ratio);
    }
    std::printf("exactly_once %s\n", exact ? "yes" : "NO");
    return exact ? 0 : 1;
}
