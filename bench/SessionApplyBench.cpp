// What one inbound JSON message costs a subscribing session with every
// tag found: the index over the payload, one lookup per tag, and each
// value stored and queued under its tag's mutex. The client library and the
// broker are left out (bench_e2e measures the whole path), so the figure is
// steady from run to run.
//
// Arguments: the session's tags (flat "f0".."fN-1" payloads, as bench_e2e
// sends) and how many messages arrive between two reads of every tag's queue
// by the host (0: never read, so each queue sits at its bound of 1000 and
// drops its oldest entry at every message). The host's reads are not timed;
// what they leave behind (the queues' storage) is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/TempFiles.h"
#include "config/DriverXmlLoader.h"
#include "config/MqttGlobals.h"
#include "driver/MQTTDriver.h"
#include "payload/InboundDecode.h"
#include "payload/SessionPlans.h"
#include "tags/TagQueues.h"

namespace
{

// Loads one SUB session with `tags` flat tags at error level; false when
// the configuration does not load.
bool loadSession(int tags)
{
    std::string xml = "<Options><Drv LogLevel=\"4\"/><BrokerList/><SessionList>"
                      "<Session Name=\"S\" Direction=\"SUB\" PayloadType=\"JSON\"/></SessionList><Tags>";
    for (int i = 0; i < tags; ++i)
        xml += "<Tag Name=\"t" + std::to_string(i) + "\" Session=\"S\" JSONPath=\"f" + std::to_string(i) + "\"/>";
    xml += "</Tags></Options>";
    const testcommon::TempFile file(xml);
    const bool loaded = loadDriverXML(file.path()) && tagCount() == tags;
    replaceTagQueues(tagCount());
    buildSessionPlans(); // as a start does: the key index over the tags' paths
    return loaded;
}

// Message `m` of the stream: every field a number that changes with m.
std::string payload(int tags, int m)
{
    std::string p = "{\"device\":\"bench-flat\",\"seq\":" + std::to_string(m);
    char value[32];
    for (int i = 0; i < tags; ++i) {
        std::snprintf(value, sizeof value, "%.3f", (m * 7 + i) % 100000 / 1000.0);
        p += ",\"f" + std::to_string(i) + "\":" + value;
    }
    return p + "}";
}

void SessionApply(benchmark::State& state)
{
    const int tags = static_cast<int>(state.range(0));
    const int readEvery = static_cast<int>(state.range(1));
    if (!loadSession(tags)) {
        state.SkipWithError("the configuration did not load");
        return;
    }
    std::vector<std::string> stream;
    for (int m = 0; m < 16; ++m)
        stream.push_back(payload(tags, m));
    MQTT_Driver host;
    std::vector<ExternTagData> out;
    long messages = 0;
    for (auto _ : state) {
        const std::string& p = stream[static_cast<size_t>(messages % 16)];
        applyPayloadToSession(0, p.data(), static_cast<int>(p.size()));
        if (readEvery > 0 && ++messages % readEvery == 0) {
            state.PauseTiming();
            for (int k = 0; k < tags; ++k)
                host.readTagBuffer(k, out);
            state.ResumeTiming();
        }
        messages += readEvery == 0;
    }
    state.SetItemsProcessed(state.iterations() * tags);
    replaceTagQueues(0);
}

} // namespace

BENCHMARK(SessionApply)->ArgsProduct({ { 500, 5000 }, { 0, 300, 1000 } })->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
