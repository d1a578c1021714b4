// Inbound decoding against arbitrary payloads and tag layouts: a message
// changes only the tags of its own session, each exactly as the forward
// scan (JSON), the little-endian slice (BINARY) or the whole-payload number
// reads it; every queue keeps its bound; and the per-load plan with its
// payload index gives bit for bit what the table walk without a plan gives.
// Any difference aborts.
//
// Input layout: the sessions' payload types and queue bounds, a few tag
// recipes, the session the message is for, how often it arrives, then the
// payload (the rest). A recipe's JSON path is raw text or a choice of quoted
// texts of the payload itself, so that paths hit keys that are really there.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionWords.h"
#include "config/TagValue.h"
#include "payload/InboundDecode.h"
#include "payload/JsonPath.h"
#include "payload/SessionPlans.h"
#include "tags/TagQueues.h"

namespace
{

constexpr int kSessions = 3;
constexpr int64_t kOldTimestamp = 1;

enum class Form { Json, Binary, Number };

struct TagRecipe {
    int session = -1;
    std::string path;
    int offset = 0;
    int length = 0;
    uint8_t quality = 0;
    double init = 0.0;
};

struct Scenario {
    std::string payloadTypes[kSessions];
    int maxQueueSize[kSessions] = {};
    std::vector<TagRecipe> tags;
    int target = 0;
    int arrivals = 1;
    bool loseConnection = false;
    std::string payload;
};

// What the test expects of one tag, kept beside the driver's record.
struct TagModel {
    ExternTagData data;
    double lastValue;
    std::deque<double> queue;
};

[[noreturn]] void violated(const char* what, int k, const char* mode)
{
    std::fprintf(stderr, "INVARIANT VIOLATED (%s): %s, tag %d\n", mode, what, k);
    std::abort();
}

void require(bool ok, const char* what, int k, const char* mode)
{
    if (!ok)
        violated(what, k, mode);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::string> quotedTexts(const std::string& payload)
{
    std::vector<std::string> texts;
    size_t open = payload.find('"');
    while (open != std::string::npos) {
        const size_t close = payload.find('"', open + 1);
        if (close == std::string::npos)
            break;
        texts.push_back(payload.substr(open + 1, close - open - 1));
        open = close;
    }
    return texts;
}

int sliceBound(FuzzedDataProvider& in, int low, int high)
{
    static const int extremes[] = { INT_MIN, -1, INT_MAX, INT_MAX - 1 };
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        return extremes[in.ConsumeIntegralInRange<int>(0, 3)];
    return in.ConsumeIntegralInRange<int>(low, high);
}

// A path of up to four quoted texts of the payload, or raw text.
std::string pathFrom(
    const std::vector<uint16_t>& picks, bool raw, const std::vector<std::string>& texts, const std::string& rawText)
{
    if (raw || texts.empty())
        return rawText;
    std::string path = "$";
    for (uint16_t pick : picks)
        path += "." + texts[pick % texts.size()];
    return path;
}

Scenario readScenario(FuzzedDataProvider& in)
{
    static const char* const types[] = { "JSON", "BINARY", "RAW", "json", "" };
    Scenario sc;
    for (int s = 0; s < kSessions; ++s) {
        sc.payloadTypes[s] = types[in.ConsumeIntegralInRange<int>(0, 4)];
        sc.maxQueueSize[s] = in.ConsumeIntegralInRange<int>(-1, 4);
    }
    struct Pending {
        bool raw;
        std::vector<uint16_t> picks;
        std::string rawText;
    };
    std::vector<Pending> pending;
    for (int n = in.ConsumeIntegralInRange<int>(1, 10); n > 0; --n) {
        TagRecipe r;
        r.session = in.ConsumeIntegralInRange<int>(-1, kSessions - 1);
        r.offset = sliceBound(in, -2, 24);
        r.length = sliceBound(in, -1, 12);
        r.quality = in.ConsumeIntegral<uint8_t>();
        r.init = in.ConsumeIntegralInRange<int>(-2, 2);
        Pending p;
        p.raw = in.ConsumeBool();
        for (int picks = in.ConsumeIntegralInRange<int>(1, 4); picks > 0; --picks)
            p.picks.push_back(in.ConsumeIntegral<uint16_t>());
        p.rawText = in.ConsumeRandomLengthString(kTagJsonPathCapacity - 1);
        sc.tags.push_back(r);
        pending.push_back(p);
    }
    sc.target = in.ConsumeIntegralInRange<int>(0, kSessions - 1);
    sc.arrivals = in.ConsumeIntegralInRange<int>(1, 6);
    sc.loseConnection = in.ConsumeBool();
    sc.payload = in.ConsumeRemainingBytesAsString();
    const std::vector<std::string> texts = quotedTexts(sc.payload);
    for (size_t i = 0; i < sc.tags.size(); ++i)
        sc.tags[i].path = pathFrom(pending[i].picks, pending[i].raw, texts, pending[i].rawText);
    return sc;
}

void copyCapped(char* dst, size_t capacity, const std::string& src)
{
    const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The tables as a load would leave them, with one empty queue per tag.
void installTables(const Scenario& sc, bool withPlans)
{
    Re_init_all_globle_variable();
    clearSessionPlans();
    for (int s = 0; s < kSessions; ++s) {
        MqttSessionInfo& info = g_sessions[s];
        info.name = "session" + std::to_string(s);
        info.index = s;
        info.payloadType = sc.payloadTypes[s];
        resolveSessionWords(info);
        info.maxQueueSize = sc.maxQueueSize[s];
    }
    for (size_t k = 0; k < sc.tags.size(); ++k) {
        const TagRecipe& r = sc.tags[k];
        MqttTagInfo& t = g_mqttTagArr[k];
        std::memset(static_cast<void*>(&t), 0, sizeof t);
        std::snprintf(t.name, sizeof t.name, "tag%zu", k);
        copyCapped(t.jsonPath, sizeof t.jsonPath, r.path);
        t.byteOffset = r.offset;
        t.length = r.length;
        t.type = 1;
        t.initValue = r.init;
        t.sessionIndex = r.session;
        t.data = ExternTagData { r.init, r.quality, kOldTimestamp };
        t.lastValue = r.init;
    }
    g_sessionCount.store(kSessions);
    g_mqttTagCount.store(static_cast<int>(sc.tags.size()));
    replaceTagQueues(tagCount());
    if (withPlans)
        buildSessionPlans();
}

Form formOf(const std::string& payloadType)
{
    if (payloadType == "JSON")
        return Form::Json;
    return payloadType == "BINARY" ? Form::Binary : Form::Number;
}

bool littleEndianSlice(const std::string& payload, int offset, int count, double& out)
{
    if (offset < 0 || count < 1 || static_cast<int64_t>(offset) + count > static_cast<int64_t>(payload.size()))
        return false;
    uint64_t v = 0;
    for (int i = 0; i < count && i < 8; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(payload[offset + i])) << (8 * i);
    out = static_cast<double>(v);
    return true;
}

bool wholeNumber(const std::string& payload, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(payload.c_str(), &end);
    if (end == payload.c_str())
        return false;
    out = v;
    return true;
}

// The value the message carries for the tag, by the reference readings.
bool expectedValue(Form form, const MqttTagInfo& t, const std::string& payload, double& out)
{
    switch (form) {
    case Form::Json:
        return extractJsonPathValue(payload, t.jsonPath, out);
    case Form::Binary:
        return littleEndianSlice(payload, t.byteOffset, t.length, out);
    case Form::Number:
        break;
    }
    return wholeNumber(payload, out);
}

std::vector<TagModel> snapshotModels(int tags)
{
    std::vector<TagModel> models(static_cast<size_t>(tags));
    for (int k = 0; k < tags; ++k)
        models[k] = TagModel { loadTagData(g_mqttTagArr[k]), loadLastValue(g_mqttTagArr[k]), {} };
    return models;
}

void advanceModel(TagModel& m, bool found, double value, int maxQueueSize)
{
    if (!found) {
        m.data.quality |= TAG_QUALITY_NOT_IN_PAYLOAD;
        return;
    }
    m.data.value = value;
    m.data.quality = 0;
    if (m.lastValue != value)
        m.lastValue = value;
    if (maxQueueSize > 0 && m.queue.size() >= static_cast<size_t>(maxQueueSize))
        m.queue.pop_front();
    m.queue.push_back(value);
}

// The driver's record and queue equal the model; a fresh timestamp lies in
// [from, to], an untouched one is unchanged.
void compareWithModel(int k, const TagModel& m, bool fresh, int64_t from, int64_t to, const char* mode)
{
    const MqttTagInfo& t = g_mqttTagArr[k];
    const ExternTagData d = loadTagData(t);
    require(sameBits(d.value, m.data.value), "value", k, mode);
    require(d.quality == m.data.quality, "quality", k, mode);
    require(sameBits(loadLastValue(t), m.lastValue), "last value", k, mode);
    if (fresh)
        require(d.timestamp >= from && d.timestamp <= to, "fresh timestamp", k, mode);
    else
        require(d.timestamp == m.data.timestamp, "timestamp untouched", k, mode);
    const TagQueue& q = g_tagBuffers[k];
    require(q.size() == m.queue.size(), "queue length", k, mode);
    for (size_t i = 0; i < q.size(); ++i)
        require(sameBits(q[i].value, m.queue[i]) && q[i].quality == 0, "queued entry", k, mode);
}

void arriveOnce(const Scenario& sc, std::vector<TagModel>& models, const char* mode)
{
    const int target = sc.target;
    const Form form = formOf(sc.payloadTypes[target]);
    const int64_t before = mqttGetTime();
    applyPayloadToSession(target, sc.payload.data(), static_cast<int>(sc.payload.size()));
    const int64_t after = mqttGetTime();
    for (int k = 0; k < tagCount(); ++k) {
        TagModel& m = models[k];
        bool found = false;
        if (g_mqttTagArr[k].sessionIndex == target) {
            double value = 0.0;
            found = expectedValue(form, g_mqttTagArr[k], sc.payload, value);
            advanceModel(m, found, value, sc.maxQueueSize[target]);
            const size_t bound = static_cast<size_t>(sc.maxQueueSize[target]);
            require(sc.maxQueueSize[target] <= 0 || g_tagBuffers[k].size() <= bound, "queue bound", k, mode);
        }
        compareWithModel(k, m, found, before, after, mode);
        if (found)
            m.data.timestamp = loadTagTimestamp(g_mqttTagArr[k]);
    }
}

void loseConnection(const Scenario& sc, std::vector<TagModel>& models, const char* mode)
{
    markSessionNotTopical(sc.target);
    for (int k = 0; k < tagCount(); ++k) {
        if (g_mqttTagArr[k].sessionIndex == sc.target)
            models[k].data.quality |= TAG_QUALITY_NOT_TOPICAL;
        compareWithModel(k, models[k], false, 0, 0, mode);
    }
}

std::vector<TagModel> run(const Scenario& sc, bool withPlans)
{
    const char* mode = withPlans ? "with the load's plans" : "by the table walk";
    installTables(sc, withPlans);
    std::vector<TagModel> models = snapshotModels(tagCount());
    for (int i = 0; i < sc.arrivals; ++i)
        arriveOnce(sc, models, mode);
    if (sc.loseConnection)
        loseConnection(sc, models, mode);
    return models;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        gLogger.init("inbound_decode_fuzz", OrvikLogger::Error);
        return true;
    }();
    (void)quiet;

    FuzzedDataProvider in(data, size);
    const Scenario sc = readScenario(in);
    // Both ways the decoder can take must agree with the same readings, and
    // so with each other; what the first left behind is rebuilt for the second.
    run(sc, true);
    run(sc, false);
    replaceTagQueues(0);
    return 0;
}
