// Cost of finding every tag's number in one inbound JSON payload.
//
// Payloads carry 50, 500 or 5000 numeric fields, either flat
// ({"f0":..,"f1":..}) or as devices of ten fields each
// ({"dev0":{"temp":..,..},"dev1":{..}}, tag paths "devN.temp"), where the
// inner names repeat in every device. The ways of decoding a message:
//   ForwardScan   - one extractJsonPathValue per tag, as the driver did;
//   Index         - one JsonPayloadIndex::reset per message (with the key
//                   set of all tags, made at load), one lookup per tag with
//                   the tag's JsonKeyPath;
//   IndexSegments - the same, with the tag's splitJsonPath segments, so each
//                   key is looked up in the key set per message;
//   Simdjson      - one on-demand walk over the whole document reading every
//                   number (no key matching at all), as an outside yardstick.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "payload/JsonIndex.h"
#include "payload/JsonPath.h"

#if defined(MQTT_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

namespace
{

constexpr int kFieldsPerDevice = 10;
const char* const kDeviceFields[kFieldsPerDevice]
    = { "temp", "hum", "press", "volt", "amps", "rpm", "flow", "level", "state", "alarm" };

struct Workload {
    std::string payload;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> segments;
    JsonKeySet keys;
    std::vector<JsonKeyPath> prepared;
};

std::string numberText(std::mt19937& rng)
{
    char buf[32];
    if (rng() % 4 == 0)
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(rng() % 100000) - 50000);
    else
        std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0);
    return buf;
}

void addPath(Workload& w, const std::string& path)
{
    w.paths.push_back(path);
    w.segments.push_back(splitJsonPath(path));
    w.prepared.push_back(w.keys.add(path));
}

std::unique_ptr<Workload> flatWorkload(int fields)
{
    std::mt19937 rng(7);
    auto made = std::make_unique<Workload>();
    Workload& w = *made;
    w.payload = "{";
    for (int i = 0; i < fields; ++i) {
        const std::string key = "f" + std::to_string(i);
        w.payload += (i ? ",\"" : "\"") + key + "\":" + numberText(rng);
        addPath(w, "$." + key);
    }
    w.payload += "}";
    return made;
}

std::unique_ptr<Workload> nestedWorkload(int fields)
{
    std::mt19937 rng(11);
    auto made = std::make_unique<Workload>();
    Workload& w = *made;
    w.payload = "{";
    for (int d = 0; d < fields / kFieldsPerDevice; ++d) {
        const std::string device = "dev" + std::to_string(d);
        w.payload += (d ? ",\"" : "\"") + device + "\":{";
        for (int f = 0; f < kFieldsPerDevice; ++f) {
            w.payload += (f ? ",\"" : "\"") + std::string(kDeviceFields[f]) + "\":" + numberText(rng);
            addPath(w, "$." + device + "." + kDeviceFields[f]);
        }
        w.payload += "}";
    }
    w.payload += "}";
    return made;
}

const Workload& workload(int fields, bool nested)
{
    static std::map<std::pair<int, bool>, std::unique_ptr<Workload>> made;
    std::unique_ptr<Workload>& w = made[std::make_pair(fields, nested)];
    if (!w)
        w = nested ? nestedWorkload(fields) : flatWorkload(fields);
    return *w;
}

void report(benchmark::State& state, const Workload& w, int found)
{
    if (found != static_cast<int>(w.paths.size()))
        state.SkipWithError("not every tag was found");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.payload.size()));
    state.counters["tags"] = static_cast<double>(w.paths.size());
    state.counters["bytes"] = static_cast<double>(w.payload.size());
    state.counters["per_tag"] = benchmark::Counter(static_cast<double>(w.paths.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ForwardScan(benchmark::State& state)
{
    const Workload& w = workload(static_cast<int>(state.range(0)), state.range(1) != 0);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        double sum = 0;
        for (const std::string& path : w.paths) {
            double v = 0;
            found += extractJsonPathValue(w.payload, path, v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, w, found);
}

void Index(benchmark::State& state)
{
    const Workload& w = workload(static_cast<int>(state.range(0)), state.range(1) != 0);
    JsonPayloadIndex& index = threadJsonIndex();
    int found = 0;
    for (auto _ : state) {
        found = 0;
        double sum = 0;
        index.reset(w.payload, w.keys);
        for (const JsonKeyPath& path : w.prepared) {
            double v = 0;
            found += lookupPath(index, path, w.payload, v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, w, found);
}

void IndexSegments(benchmark::State& state)
{
    const Workload& w = workload(static_cast<int>(state.range(0)), state.range(1) != 0);
    JsonPayloadIndex& index = threadJsonIndex();
    int found = 0;
    for (auto _ : state) {
        found = 0;
        double sum = 0;
        index.reset(w.payload, w.keys);
        for (size_t t = 0; t < w.paths.size(); ++t) {
            double v = 0;
            found += lookupPath(index, w.paths[t], w.segments[t], w.payload, v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, w, found);
}

#if defined(MQTT_BENCH_SIMDJSON)
// Every number of an object whose members are numbers or such objects.
bool walkObject(simdjson::ondemand::object object, double& sum, int& found)
{
    for (auto field : object) {
        simdjson::ondemand::value value;
        if (field.value().get(value))
            return false;
        simdjson::ondemand::json_type type;
        if (value.type().get(type))
            return false;
        if (type == simdjson::ondemand::json_type::object) {
            simdjson::ondemand::object inner;
            if (value.get_object().get(inner) || !walkObject(inner, sum, found))
                return false;
            continue;
        }
        double d;
        if (value.get_double().get(d))
            return false;
        sum += d;
        ++found;
    }
    return true;
}

void Simdjson(benchmark::State& state)
{
    const Workload& w = workload(static_cast<int>(state.range(0)), state.range(1) != 0);
    simdjson::ondemand::parser parser;
    // A received payload is not padded, so each message is copied once.
    std::vector<char> buffer(w.payload.size() + simdjson::SIMDJSON_PADDING);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        double sum = 0;
        std::memcpy(buffer.data(), w.payload.data(), w.payload.size());
        simdjson::ondemand::document doc;
        simdjson::ondemand::object root;
        if (parser.iterate(buffer.data(), w.payload.size(), buffer.size()).get(doc) || doc.get_object().get(root)
            || !walkObject(root, sum, found)) {
            state.SkipWithError("simdjson failed");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, w, found);
}
#endif

void sizesAndShapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({ "fields", "nested" });
    for (int nested : { 0, 1 })
        for (int fields : { 50, 500, 5000 })
            b->Args({ fields, nested });
}

BENCHMARK(ForwardScan)->Apply(sizesAndShapes);
BENCHMARK(Index)->Apply(sizesAndShapes);
BENCHMARK(IndexSegments)->Apply(sizesAndShapes);
#if defined(MQTT_BENCH_SIMDJSON)
BENCHMARK(Simdjson)->Apply(sizesAndShapes);
#endif

} // namespace

BENCHMARK_MAIN();
