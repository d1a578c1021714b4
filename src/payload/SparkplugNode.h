// One Sparkplug B edge node's metrics and messages: the births, data and
// deaths it sends and the commands it understands. Pure: the caller reads
// the tags and hands in their values, so these run on whichever thread
// publishes (or decodes) and touch no globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "SparkplugCodec.h"

constexpr const char* kSparkplugNamespace = "spBv1.0";
constexpr const char* kSparkplugRebirthMetric = "Node Control/Rebirth";
constexpr const char* kSparkplugBdSeqMetric = "bdSeq";

struct SparkplugNodeMetric {
    int tag = -1; // tag table position
    std::string name; // the tag's metric name
    uint64_t alias = 0;
    uint32_t datatype = kSpDouble;
};

// The metrics of one node, in the order added; aliases are 1, 2, ... in that
// order. A name that is already taken keeps its first metric for look-ups.
class SparkplugNodeModel
{
public:
    void add(int tag, const std::string& name, uint32_t datatype);
    const std::vector<SparkplugNodeMetric>& metrics() const { return metrics_; }
    const SparkplugNodeMetric* byName(const std::string& name) const;
    const SparkplugNodeMetric* byAlias(uint64_t alias) const;

private:
    std::vector<SparkplugNodeMetric> metrics_;
    std::unordered_map<std::string, size_t> byName_;
};

// One metric's value at a time: `metric` indexes the model's metrics.
struct SparkplugSample {
    size_t metric = 0;
    double value = 0.0;
    int64_t timestampMs = 0;
};

// NBIRTH: sequence 0, bdSeq, Node Control/Rebirth = false, and every sample
// with its name, alias, datatype, value and timestamp.
std::string encodeNodeBirth(
    const SparkplugNodeModel& model, const std::vector<SparkplugSample>& samples, uint64_t bdSeq, int64_t nowMs);
// NDATA: the samples by alias alone, with the message's sequence number.
std::string encodeNodeData(
    const SparkplugNodeModel& model, const std::vector<SparkplugSample>& samples, uint64_t seq, int64_t nowMs);
// NDEATH: the bdSeq of the birth it ends.
std::string encodeNodeDeath(uint64_t bdSeq, int64_t nowMs);

// The sequence number after `seq`: 0..255, wrapping to 0.
inline uint64_t nextSparkplugSeq(uint64_t seq) { return (seq + 1) & 0xff; }

struct SparkplugWrite {
    int tag = -1;
    double value = 0.0;
};

// What an NCMD asks of the node. `error` is set when the payload does not
// decode (then nothing else is); `ignored` holds one reason per metric that
// is neither a write nor a rebirth request.
struct SparkplugCommand {
    std::string error;
    bool rebirth = false;
    std::vector<SparkplugWrite> writes;
    std::vector<std::string> ignored;
};

SparkplugCommand decodeNodeCommand(const SparkplugNodeModel& model, const void* data, size_t len);

// spBv1.0/<group>/<type>/<edge node>
std::string sparkplugNodeTopic(const std::string& group, const char* type, const std::string& edgeNode);
// spBv1.0/STATE/<host id>
std::string sparkplugStateTopic(const std::string& hostId);

// A primary host's STATE message: 1 online, 0 offline, -1 neither. Reads the
// JSON form {"online": true|false, ...} and the plain words ONLINE/OFFLINE
// that hosts of the earlier namespace publish.
int parseSparkplugState(const void* data, size_t len);
