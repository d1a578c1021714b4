/*
 * Turns tag samples into encoded Sparkplug B births, data and deaths, and turns a command payload
 * back into tag writes. The model links both directions: add() gives a metric its position, from
 * which its alias, the name table and a sample's `metric` index follow. A birth pairs names with
 * aliases so that later data messages can send aliases alone, which requires both to be built from
 * the same model. The functions keep no state between calls; sequence numbers, bdSeq and times
 * come from the caller.
 */
#include "SparkplugNode.h"

void SparkplugNodeModel::add(int tag, const std::string& name, uint32_t datatype)
{
    SparkplugNodeMetric m;
    m.tag = tag;
    m.name = name;
    // Position plus one, so the third metric sits at index 2 and has alias 3. byAlias reverses
    // this without a table, which holds only while metrics are appended and never removed or
    // reordered.
    m.alias = metrics_.size() + 1;
    m.datatype = datatype;
    // emplace leaves an existing entry alone, so a repeated name still finds the first metric and
    // the later one is reachable by alias. It must run before push_back, while size() is still the
    // new metric's index.
    byName_.emplace(name, metrics_.size());
    metrics_.push_back(std::move(m));
}

// The result points into the vector, so a later add() may invalidate it.
const SparkplugNodeMetric* SparkplugNodeModel::byName(const std::string& name) const
{
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &metrics_[it->second];
}

const SparkplugNodeMetric* SparkplugNodeModel::byAlias(uint64_t alias) const
{
    // Zero has to be refused here, since alias - 1 would wrap to a huge index. With 3 metrics, 1
    // to 3 pass.
    if (alias == 0 || alias > metrics_.size())
        return nullptr;
    return &metrics_[alias - 1];
}

// Zero and negative times become 0; a plain cast would turn -1 into a huge unsigned time.
static uint64_t millis(int64_t ms) { return ms > 0 ? static_cast<uint64_t>(ms) : 0; }

static SparkplugMetric sampleMetric(const SparkplugNodeMetric& def, const SparkplugSample& s, bool named)
{
    SparkplugMetric m;
    m.hasName = named;
    if (named)
        m.name = def.name;
    m.hasAlias = true;
    m.alias = def.alias;
    m.hasTimestamp = true;
    m.timestamp = millis(s.timestampMs);
    m.hasDatatype = true;
    m.datatype = def.datatype;
    m.value = sparkplugValueOf(def.datatype, s.value);
    return m;
}

// Sets no alias: these metrics are not in the model, whose aliases number the tags alone.
static SparkplugMetric namedScalar(const char* name, uint32_t datatype, double v, int64_t nowMs)
{
    SparkplugMetric m;
    m.hasName = true;
    m.name = name;
    m.hasTimestamp = true;
    m.timestamp = millis(nowMs);
    m.hasDatatype = true;
    m.datatype = datatype;
    m.value = sparkplugValueOf(datatype, v);
    return m;
}

std::string encodeNodeBirth(
    const SparkplugNodeModel& model, const std::vector<SparkplugSample>& samples, uint64_t bdSeq, int64_t nowMs)
{
    SparkplugPayload p;
    p.hasTimestamp = true;
    p.timestamp = millis(nowMs);
    p.hasSeq = true;
    p.seq = 0;
    p.metrics.reserve(samples.size() + 2);
    // The value travels as a double, which holds integers exactly up to 2^53.
    p.metrics.push_back(namedScalar(kSparkplugBdSeqMetric, kSpUInt64, static_cast<double>(bdSeq), nowMs));
    p.metrics.push_back(namedScalar(kSparkplugRebirthMetric, kSpBoolean, 0.0, nowMs));
    for (const SparkplugSample& s : samples)
        p.metrics.push_back(sampleMetric(model.metrics()[s.metric], s, true));
    return encodeSparkplug(p);
}

std::string encodeNodeData(
    const SparkplugNodeModel& model, const std::vector<SparkplugSample>& samples, uint64_t seq, int64_t nowMs)
{
    SparkplugPayload p;
    p.hasTimestamp = true;
    p.timestamp = millis(nowMs);
    p.hasSeq = true;
    p.seq = seq;
    p.metrics.reserve(samples.size());
    for (const SparkplugSample& s : samples)
        p.metrics.push_back(sampleMetric(model.metrics()[s.metric], s, false));
    return encodeSparkplug(p);
}

// Leaves the sequence number unset; bdSeq must equal the one given to the birth, as it ties the
// two together.
std::string encodeNodeDeath(uint64_t bdSeq, int64_t nowMs)
{
    SparkplugPayload p;
    p.hasTimestamp = true;
    p.timestamp = millis(nowMs);
    p.metrics.push_back(namedScalar(kSparkplugBdSeqMetric, kSpUInt64, static_cast<double>(bdSeq), nowMs));
    return encodeSparkplug(p);
}

static std::string metricLabel(const SparkplugMetric& m)
{
    if (m.hasName)
        return "'" + m.name + "'";
    if (m.hasAlias)
        return "alias " + std::to_string(m.alias);
    return "unnamed metric";
}

// A command metric that is not a tag: only the rebirth request is known.
static void applyNodeControl(const SparkplugMetric& m, SparkplugCommand& cmd)
{
    const uint32_t datatype = m.hasDatatype ? m.datatype : static_cast<uint32_t>(kSpBoolean);
    double v = 0.0;
    std::string why;
    if (datatype != kSpBoolean) {
        cmd.ignored.push_back(metricLabel(m) + ": " + sparkplugDataTypeName(datatype) + ", expected Boolean");
        return;
    }
    // Null is tested first, so `why` is filled only when the conversion itself fails, and the
    // reason below is chosen accordingly.
    if (m.isNull || !sparkplugValueToDouble(kSpBoolean, m.value, v, why)) {
        cmd.ignored.push_back(metricLabel(m) + ": " + (m.isNull ? std::string("null value") : why));
        return;
    }
    // A request of false is valid but does nothing: it sets no flag and leaves no entry in
    // `ignored`.
    if (v != 0.0)
        cmd.rebirth = true;
}

// Judges each metric by itself, so a rejected one does not hold back the rest. Writes keep the
// payload's order, and a tag named twice yields two writes.
SparkplugCommand decodeNodeCommand(const SparkplugNodeModel& model, const void* data, size_t len)
{
    SparkplugCommand cmd;
    SparkplugPayload p;
    if (!decodeSparkplug(data, len, p, cmd.error))
        return cmd;
    for (const SparkplugMetric& m : p.metrics) {
        // Tested before the model is searched, so a tag metric with this same name cannot be
        // written by name.
        if (m.hasName && m.name == kSparkplugRebirthMetric) {
            applyNodeControl(m, cmd);
            continue;
        }
        // A name, when given, decides; the alias alone otherwise.
        const SparkplugNodeMetric* def
            = m.hasName ? model.byName(m.name) : (m.hasAlias ? model.byAlias(m.alias) : nullptr);
        if (def == nullptr) {
            cmd.ignored.push_back(metricLabel(m) + ": unknown metric");
            continue;
        }
        // A datatype that is given must match exactly, with no conversion between numeric types.
        // One that is left out is accepted, and the value is then read as the model's datatype.
        if (m.hasDatatype && m.datatype != def->datatype) {
            cmd.ignored.push_back(metricLabel(m) + ": " + sparkplugDataTypeName(m.datatype) + ", expected "
                + sparkplugDataTypeName(def->datatype));
            continue;
        }
        if (m.isNull) {
            cmd.ignored.push_back(metricLabel(m) + ": null value");
            continue;
        }
        SparkplugWrite w;
        w.tag = def->tag;
        std::string why;
        if (!sparkplugValueToDouble(def->datatype, m.value, w.value, why)) {
            cmd.ignored.push_back(metricLabel(m) + ": " + why);
            continue;
        }
        cmd.writes.push_back(w);
    }
    return cmd;
}

std::string sparkplugNodeTopic(const std::string& group, const char* type, const std::string& edgeNode)
{
    return std::string(kSparkplugNamespace) + "/" + group + "/" + type + "/" + edgeNode;
}

std::string sparkplugStateTopic(const std::string& hostId)
{
    return std::string(kSparkplugNamespace) + "/STATE/" + hostId;
}

// The JSON literal after the "online" key, skipping blanks and the colon.
static int onlineMember(const std::string& text)
{
    const size_t key = text.find("\"online\"");
    if (key == std::string::npos)
        return -1;
    // 8 is the length of the key with both its quotes, so `i` starts just behind it.
    size_t i = key + 8;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (i >= text.size() || text[i] != ':')
        return -1;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    // `i` may equal text.size() here, for example after `"online":`. compare accepts that position
    // and finds an empty remainder, so the result is -1.
    if (text.compare(i, 4, "true") == 0)
        return 1;
    if (text.compare(i, 5, "false") == 0)
        return 0;
    return -1;
}

int parseSparkplugState(const void* data, size_t len)
{
    const std::string text(static_cast<const char*>(data), len);
    // The plain words must be the entire payload, in capitals; anything else goes through the JSON
    // search.
    if (text == "ONLINE")
        return 1;
    if (text == "OFFLINE")
        return 0;
    return onlineMember(text);
}
