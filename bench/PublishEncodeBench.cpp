// Cost of building one outbound payload of a publishing session whose tags
// all changed: the NDATA of a Sparkplug B session (every tag by alias, with
// its timestamp) beside the JSON document of the same tags, for 50 and 5000
// tags. Both read the tag table as the driver does; the Sparkplug case also
// includes finding the changed tags, which the JSON publish does not need.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/TempFiles.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "driver/ConfigurationLoad.h"
#include "payload/SessionPayload.h"
#include "payload/SparkplugPayloads.h"

namespace
{

// One PUB session "s" of `tags` tags: JSON paths dev<i/10>.f<i%10>, every
// tenth tag an Int32, the rest Doubles; the payload type as given.
void loadSession(int tags, const char* payloadType)
{
    std::string xml = "<Options><Drv LogLevel=\"4\"/><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\"/></BrokerList>"
                      "<SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"B\" Topic=\"t\" PayloadType=\"";
    xml += payloadType;
    xml += "\" GroupId=\"g\" EdgeNodeId=\"n\"/></SessionList><Tags>";
    for (int i = 0; i < tags; ++i) {
        char tag[160];
        std::snprintf(tag, sizeof tag,
            "<Tag Name=\"dev%d/f%d\" Session=\"s\" JSONPath=\"dev%d.f%d\" Type=\"%d\" Init=\"%d.25\"/>", i / 10, i % 10,
            i / 10, i % 10, i % 10 == 0 ? 6 : 1, i);
        xml += tag;
    }
    xml += "</Tags></Options>";
    loadConfiguration(testcommon::TempFile(xml).path());
}

// Every tag differs from its last published value.
void touchAll(int tags)
{
    for (int k = 0; k < tags; ++k) {
        storeTagTimestamp(g_mqttTagArr[k], 1766300000000 + k);
        storeLastValue(g_mqttTagArr[k], loadTagValue(g_mqttTagArr[k]) - 1.0);
    }
}

void BM_JsonPayload(benchmark::State& state)
{
    const int tags = static_cast<int>(state.range(0));
    loadSession(tags, "JSON");
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string payload = buildSessionPayload(0);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * tags);
}

void BM_SparkplugData(benchmark::State& state)
{
    const int tags = static_cast<int>(state.range(0));
    loadSession(tags, "SPARKPLUG");
    const auto model = buildSparkplugModel(0);
    touchAll(tags);
    size_t bytes = 0;
    uint64_t seq = 0;
    for (auto _ : state) {
        const auto samples = sparkplugChangedSamples(*model, 1766300000000);
        seq = nextSparkplugSeq(seq);
        const std::string payload = encodeNodeData(*model, samples, seq, 1766300000000);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * tags);
}

void BM_SparkplugBirth(benchmark::State& state)
{
    const int tags = static_cast<int>(state.range(0));
    loadSession(tags, "SPARKPLUG");
    const auto model = buildSparkplugModel(0);
    size_t bytes = 0;
    for (auto _ : state) {
        const auto samples = sparkplugAllSamples(*model, 1766300000000);
        const std::string payload = encodeNodeBirth(*model, samples, 0, 1766300000000);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * tags);
}

} // namespace

BENCHMARK(BM_JsonPayload)->Arg(50)->Arg(5000);
BENCHMARK(BM_SparkplugData)->Arg(50)->Arg(5000);
BENCHMARK(BM_SparkplugBirth)->Arg(50)->Arg(5000);

BENCHMARK_MAIN();
