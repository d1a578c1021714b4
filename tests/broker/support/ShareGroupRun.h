// Runs several driver processes (share_member) as one shared subscription
// on a broker, feeds them sequence-numbered QoS 1 messages with parallel
// mosquitto_pub publishers, and collects what each member decoded. Used by
// the scale-out test and its benchmark. Only the calling thread uses it;
// every child is started from it and ends within the run's bounds.
#pragma once

#include <string>
#include <vector>

namespace brokertest
{

struct ShareRunOptions {
    int brokerPort = 0;
    std::string memberPath; // the share_member program
    int members = 3;
    int messages = 30000;
    int publishers = 3;
    int protocolVersion = 5;
    std::string group = "scale";
    // Stop the members (SIGSTOP) while the publishers run and let them go
    // together once everything is queued at the broker: the rate is then
    // the members' own, not the publishers'.
    bool backlog = false;
};

struct ShareRunResult {
    bool ok = false;
    std::string error;
    std::vector<std::vector<long>> values; // per member, in arrival order
    long missing = 0; // sequence numbers no member decoded
    long duplicates = 0; // decodes beyond the first of a number
    double seconds = 0; // first to last arrival over all members
    double aggregateRate = 0; // decoded messages per second over all members
};

ShareRunResult runShareGroup(const ShareRunOptions& options);

} // namespace brokertest
