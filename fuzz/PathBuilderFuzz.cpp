// Outbound JSON against arbitrary tag paths and values. Checks, aborting on
// any violation:
// - splitting a path loses nothing but the "$." / "$" prefix and a trailing
//   '.', and no key holds a '.';
// - the compiled payload template, and the session payload built through the
//   tables (with and without the load's plan), write exactly the bytes of
//   the tree;
// - reading the written payload back by each tag's path, with the driver's
//   own lookup (forward scan and payload index alike), gives what a model of
//   the document predicts: the value the tree kept at that path, as "%.6g"
//   text reads back, unless an earlier key of the same name comes first in
//   the document or the node became an object because a longer path runs
//   through it.
//
// Input layout: up to eight (path recipe, value recipe) pairs. A path recipe
// is raw text or up to four keys from a small set, so that paths share and
// extend one another often.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/MqttGlobals.h"
#include "config/SessionWords.h"
#include "config/TagValue.h"
#include "payload/JsonIndex.h"
#include "payload/JsonNode.h"
#include "payload/JsonPath.h"
#include "payload/SessionPayload.h"
#include "payload/SessionPlans.h"

namespace
{

using Segments = std::vector<std::string>;

struct Entry {
    std::string path; // as a tag's jsonPath holds it
    Segments segments;
    double value;
};

[[noreturn]] void violated(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "INVARIANT VIOLATED: %s: %s\n", what, detail.c_str());
    std::abort();
}

void require(bool ok, const char* what, const std::string& detail)
{
    if (!ok)
        violated(what, detail);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string composedPath(FuzzedDataProvider& in)
{
    static const char* const keys[] = { "a", "b", "ab", "A", "", "a b", "k1", "$", "-1", "t" };
    static const char* const prefixes[] = { "", "$.", "$", "." };
    std::string path = prefixes[in.ConsumeIntegralInRange<int>(0, 3)];
    for (int n = in.ConsumeIntegralInRange<int>(1, 4), i = 0; i < n; ++i) {
        if (i > 0)
            path += '.';
        path += keys[in.ConsumeIntegralInRange<int>(0, 9)];
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        path += '.';
    return path;
}

double readValue(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
        const uint64_t bits = in.ConsumeIntegral<uint64_t>();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    case 1:
        return in.ConsumeIntegralInRange<int>(-1000, 1000);
    case 2:
        return in.ConsumeFloatingPoint<double>();
    default:
        return in.ConsumeProbability<double>() * std::pow(10.0, in.ConsumeIntegralInRange<int>(-8, 8));
    }
}

// What a tag's jsonPath buffer can hold of the text.
std::string asTagPath(std::string path)
{
    path = path.substr(0, path.find('\0'));
    return path.substr(0, kTagJsonPathCapacity - 1);
}

void checkSplit(const std::string& path, const Segments& segments)
{
    size_t body = 0;
    if (path.compare(0, 2, "$.") == 0)
        body = 2;
    else if (path.compare(0, 1, "$") == 0)
        body = 1;
    const std::string rest = path.substr(body);
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        require(segments[i].find('.') == std::string::npos, "a key holds a '.'", path);
        joined += (i ? "." : "") + segments[i];
    }
    const bool same = joined == rest || (!rest.empty() && rest.back() == '.' && joined + "." == rest);
    require(same || (rest.empty() && segments.empty()), "split lost or added text", path);
    require(!(rest == "." && segments.size() != 1), "a lone '.' after the prefix is one empty key", path);
}

std::vector<Entry> readEntries(FuzzedDataProvider& in)
{
    std::vector<Entry> entries;
    for (int n = in.ConsumeIntegralInRange<int>(1, 8); n > 0 && in.remaining_bytes() > 0; --n) {
        Entry e;
        e.path = asTagPath(in.ConsumeBool() ? composedPath(in) : in.ConsumeRandomLengthString(48));
        e.segments = splitJsonPath(e.path);
        checkSplit(e.path, e.segments);
        e.value = readValue(in);
        entries.push_back(e);
    }
    return entries;
}

std::string renderTemplate(const JsonTemplate& t, const std::vector<Entry>& entries)
{
    require(t.texts.size() == t.slots.size() + 1, "template texts around every slot", "");
    std::string out;
    for (size_t i = 0; i < t.slots.size(); ++i) {
        out += t.texts[i];
        appendJsonNumber(entries.at(static_cast<size_t>(t.slots[i])).value, out);
    }
    return out + t.texts.back();
}

// One JSON publishing session whose tags are the entries, in order. With
// `then`, the planned session publishes the entries first and then, its
// plan's kept number texts in hand, the values of `then`; the second
// payload is returned.
std::string sessionPayload(const std::vector<Entry>& entries, bool withPlan, const std::vector<Entry>* then = nullptr)
{
    Re_init_all_globle_variable();
    clearSessionPlans();
    g_sessions[0].name = "out";
    g_sessions[0].index = 0;
    g_sessions[0].payloadType = "JSON";
    resolveSessionWords(g_sessions[0]);
    for (size_t k = 0; k < entries.size(); ++k) {
        MqttTagInfo& t = g_mqttTagArr[k];
        std::memset(static_cast<void*>(&t), 0, sizeof t);
        std::memcpy(t.jsonPath, entries[k].path.data(), entries[k].path.size());
        t.sessionIndex = 0;
        storeTagValue(t, entries[k].value);
    }
    g_sessionCount.store(1);
    g_mqttTagCount.store(static_cast<int>(entries.size()));
    if (withPlan)
        buildSessionPlans();
    std::string out = buildSessionPayload(0);
    if (then != nullptr) {
        for (size_t k = 0; k < then->size(); ++k)
            storeTagValue(g_mqttTagArr[k], (*then)[k].value);
        out = buildSessionPayload(0);
    }
    clearSessionPlans();
    Re_init_all_globle_variable();
    return out;
}

// A key the serialiser writes as it is and that no needle of another key
// can match across: no quote, backslash, ':' or control byte.
bool plainKey(const std::string& key)
{
    for (unsigned char c : key)
        if (c < 0x20 || c == '"' || c == '\\' || c == ':')
            return false;
    return true;
}

// The document's keys in the order they are written: every node of the tree
// as its key path, byte-wise ordered, a node before its children.
struct DocumentModel {
    std::vector<Segments> nodes;
    std::map<Segments, double> kept; // last value inserted at each path

    bool isObject(size_t i) const
    {
        if (i + 1 >= nodes.size())
            return false;
        const Segments& next = nodes[i + 1];
        return next.size() > nodes[i].size() && std::equal(nodes[i].begin(), nodes[i].end(), next.begin());
    }

    // What the forward scan of the written document finds for the path.
    bool lookup(const Segments& path, double& out) const
    {
        size_t cursor = 0, at = 0;
        for (const std::string& key : path) {
            at = cursor;
            while (at < nodes.size() && nodes[at].back() != key)
                ++at;
            if (at == nodes.size())
                return false;
            cursor = at + 1;
        }
        if (path.empty() || isObject(at))
            return false;
        const double v = kept.at(nodes[at]);
        if (!std::isfinite(v))
            return false; // written as null
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", v);
        out = std::strtod(text, nullptr);
        return true;
    }
};

DocumentModel modelOf(const std::vector<Entry>& entries)
{
    DocumentModel m;
    std::set<Segments> nodes;
    for (const Entry& e : entries) {
        if (e.segments.empty())
            continue;
        m.kept[e.segments] = e.value;
        for (size_t n = 1; n <= e.segments.size(); ++n)
            nodes.insert(Segments(e.segments.begin(), e.segments.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    m.nodes.assign(nodes.begin(), nodes.end());
    return m;
}

std::string describe(const Entry& e, bool expectFound, double expected, bool found, double value)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "path of %zu bytes: model %d %.17g, driver %d %.17g", e.path.size(), expectFound,
        expected, found, value);
    return buf;
}

void checkReadBack(const std::vector<Entry>& entries, const std::string& text)
{
    for (const Entry& e : entries)
        for (const std::string& key : e.segments)
            if (!plainKey(key))
                return; // escaped keys are not what a needle of the raw key finds
    const DocumentModel model = modelOf(entries);
    JsonKeySet keys;
    std::vector<JsonKeyPath> keyPaths;
    for (const Entry& e : entries)
        keyPaths.push_back(keys.add(e.path));
    JsonPayloadIndex index;
    index.reset(text, keys);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        double expected = -1.25, scanned = -1.25, indexed = -1.25;
        const bool expectFound = model.lookup(e.segments, expected);
        const bool found = extractJsonPathValue(text, e.path, scanned);
        require(found == expectFound && sameBits(scanned, expected), "read back by the scan",
            describe(e, expectFound, expected, found, scanned));
        const bool viaIndex = lookupPath(index, keyPaths[i], text, indexed);
        require(viaIndex == expectFound && sameBits(indexed, expected), "read back by the index",
            describe(e, expectFound, expected, viaIndex, indexed));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        gLogger.init("path_builder_fuzz", OrvikLogger::Error);
        return true;
    }();
    (void)quiet;

    FuzzedDataProvider in(data, size);
    const std::vector<Entry> entries = readEntries(in);

    JNode tree, shape;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].segments.empty())
            continue; // publishing leaves tags without keys out
        jnodeInsert(tree, entries[i].segments, entries[i].value);
        jnodeInsert(shape, entries[i].segments, static_cast<double>(i));
    }
    const std::string text = jnodeSerialize(tree);
    require(renderTemplate(jnodeCompile(shape), entries) == text, "template differs from the tree", text);
    require(sessionPayload(entries, true) == text, "planned session payload differs from the tree", text);
    require(sessionPayload(entries, false) == text, "walked session payload differs from the tree", text);
    checkReadBack(entries, text);

    // A second publish after some values changed writes the changed tree,
    // whatever number texts the plan kept from the first.
    std::vector<Entry> changed = entries;
    for (Entry& e : changed)
        if (in.remaining_bytes() > 0 && in.ConsumeBool())
            e.value = readValue(in);
    JNode changedTree;
    for (const Entry& e : changed)
        if (!e.segments.empty())
            jnodeInsert(changedTree, e.segments, e.value);
    const std::string changedText = jnodeSerialize(changedTree);
    require(sessionPayload(entries, true, &changed) == changedText, "republished payload differs from the tree",
        changedText);
    return 0;
}
