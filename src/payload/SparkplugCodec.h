// The Sparkplug B payload (sparkplug_b.proto) to and from bytes, for the
// scalar metrics this driver sends and understands. Pure functions: no
// globals, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SparkplugDataType.h"

struct SparkplugMetric {
    bool hasName = false;
    std::string name;
    bool hasAlias = false;
    uint64_t alias = 0;
    bool hasTimestamp = false;
    uint64_t timestamp = 0;
    bool hasDatatype = false;
    uint32_t datatype = 0;
    bool isNull = false;
    // Kind Other: a DataSet, Template or extension value, which is decoded
    // only to be refused.
    SparkplugValue value;
};

struct SparkplugPayload {
    bool hasTimestamp = false;
    uint64_t timestamp = 0;
    bool hasSeq = false;
    uint64_t seq = 0;
    std::vector<SparkplugMetric> metrics;
};

// Nested messages deeper than this are refused before decoding: templates
// and property sets nest without bound, and the decoder recurses per level.
constexpr int kSparkplugMaxNesting = 16;

std::string encodeSparkplug(const SparkplugPayload& payload);

// False, with `why` set, for bytes that are not a Sparkplug B payload
// (malformed protobuf, wrong wire types, lengths past the end, nesting
// beyond kSparkplugMaxNesting).
bool decodeSparkplug(const void* data, size_t len, SparkplugPayload& out, std::string& why);

// One line per metric: name or alias, datatype, value, timestamp; used by
// the tools and in log lines.
std::string describeSparkplug(const SparkplugPayload& payload);
std::string describeSparkplugValue(uint32_t datatype, const SparkplugMetric& metric);
