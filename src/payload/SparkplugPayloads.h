// A Sparkplug session's metrics read from, and recorded into, its tags.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SparkplugNode.h"

struct MqttTagInfo;

// The metric name of tag k: its Name, else its JSON path, else "tag<k>".
std::string sparkplugMetricName(const MqttTagInfo& t, int k);

// The session's tags as metrics, in table order (aliases 1, 2, ...), with
// the datatype each tag's Type selects. Built from the tables of the current
// load; any thread that may read them.
std::shared_ptr<const SparkplugNodeModel> buildSparkplugModel(int sessionIndex);

// Every metric's current value and timestamp (the message time `nowMs` for
// a tag that has none).
std::vector<SparkplugSample> sparkplugAllSamples(const SparkplugNodeModel& model, int64_t nowMs);

// The metrics whose value differs from the one last published.
std::vector<SparkplugSample> sparkplugChangedSamples(const SparkplugNodeModel& model, int64_t nowMs);

// Records the samples' values as the ones last published.
void recordSparkplugSamples(const SparkplugNodeModel& model, const std::vector<SparkplugSample>& samples);
