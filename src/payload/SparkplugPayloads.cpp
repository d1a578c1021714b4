/*
 * Connects the tag table to the Sparkplug model: tags become metrics, their current values become
 * samples, and sent values are stored back as the last ones. A sample's `metric` is a model
 * position, and the model's `tag` leads from there to the table entry. Changes are found by
 * comparing a tag's value with its last one, so the caller records samples after publishing them,
 * using the same model.
 */
#include "SparkplugPayloads.h"

#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "payload/SessionPlans.h"

std::string sparkplugMetricName(const MqttTagInfo& t, int k)
{
    if (t.name[0] != '\0')
        return t.name;
    if (t.jsonPath[0] != '\0')
        return t.jsonPath;
    return "tag" + std::to_string(k);
}

std::shared_ptr<const SparkplugNodeModel> buildSparkplugModel(int sessionIndex)
{
    auto model = std::make_shared<SparkplugNodeModel>();
    // Passed to sessionPlan and declared out here so that it lives until the walk over the tags is
    // finished.
    std::shared_ptr<const SessionPlans> keep;
    forEachSessionTag(sessionPlan(sessionIndex, keep), sessionIndex, [&](int k, size_t) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        model->add(k, sparkplugMetricName(t, k), sparkplugDataTypeOfTagType(t.type));
    });
    return model;
}

static SparkplugSample sampleOf(size_t metric, const MqttTagInfo& t, int64_t nowMs)
{
    SparkplugSample s;
    s.metric = metric;
    s.value = loadTagValue(t);
    const int64_t ts = loadTagTimestamp(t);
    s.timestampMs = ts > 0 ? ts : nowMs;
    return s;
}

std::vector<SparkplugSample> sparkplugAllSamples(const SparkplugNodeModel& model, int64_t nowMs)
{
    std::vector<SparkplugSample> out;
    out.reserve(model.metrics().size());
    for (size_t i = 0; i < model.metrics().size(); ++i)
        out.push_back(sampleOf(i, g_mqttTagArr[model.metrics()[i].tag], nowMs));
    return out;
}

std::vector<SparkplugSample> sparkplugChangedSamples(const SparkplugNodeModel& model, int64_t nowMs)
{
    std::vector<SparkplugSample> out;
    for (size_t i = 0; i < model.metrics().size(); ++i) {
        const MqttTagInfo& t = g_mqttTagArr[model.metrics()[i].tag];
        // Compares values only; a newer timestamp with an equal value yields no sample.
        if (loadTagValue(t) != loadLastValue(t))
            out.push_back(sampleOf(i, t, nowMs));
    }
    return out;
}

void recordSparkplugSamples(const SparkplugNodeModel& model, const std::vector<SparkplugSample>& samples)
{
    for (const SparkplugSample& s : samples)
        storeLastValue(g_mqttTagArr[model.metrics()[s.metric].tag], s.value);
}
