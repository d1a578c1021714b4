// The Sparkplug B command decoder against arbitrary bytes: it never crashes,
// a payload it refuses yields nothing but a reason, every write names a tag
// of the node, and whatever decodes encodes and decodes again to the same
// metrics (so the decoder and the encoder agree on the schema). Any
// difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "payload/SparkplugCodec.h"
#include "payload/SparkplugNode.h"

namespace
{

const SparkplugNodeModel& model()
{
    static const SparkplugNodeModel m = [] {
        SparkplugNodeModel n;
        n.add(3, "temp", kSpDouble);
        n.add(5, "count", kSpInt32);
        n.add(8, "run", kSpBoolean);
        n.add(9, "big", kSpUInt64);
        n.add(11, "ratio", kSpFloat);
        return n;
    }();
    return m;
}

bool sameValue(const SparkplugValue& a, const SparkplugValue& b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case SparkplugValueKind::Float:
    case SparkplugValueKind::Double:
        return a.number == b.number || (a.number != a.number && b.number != b.number);
    case SparkplugValueKind::String:
    case SparkplugValueKind::Bytes:
        return a.text == b.text;
    case SparkplugValueKind::Other:
        return true; // not re-encoded
    default:
        return a.bits == b.bits;
    }
}

bool sameMetric(const SparkplugMetric& a, const SparkplugMetric& b)
{
    return a.hasName == b.hasName && a.name == b.name && a.hasAlias == b.hasAlias && a.alias == b.alias
        && a.hasTimestamp == b.hasTimestamp && a.timestamp == b.timestamp && a.hasDatatype == b.hasDatatype
        && a.datatype == b.datatype && a.isNull == b.isNull && (a.isNull || sameValue(a.value, b.value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const SparkplugCommand cmd = decodeNodeCommand(model(), data, size);
    if (!cmd.error.empty() && (cmd.rebirth || !cmd.writes.empty() || !cmd.ignored.empty()))
        std::abort();
    for (const SparkplugWrite& w : cmd.writes) {
        bool known = false;
        for (const SparkplugNodeMetric& m : model().metrics())
            known = known || m.tag == w.tag;
        if (!known)
            std::abort();
    }

    SparkplugPayload first;
    std::string why;
    if (!decodeSparkplug(data, size, first, why))
        return 0;
    for (SparkplugMetric& m : first.metrics)
        if (m.value.kind == SparkplugValueKind::Other)
            m.value = SparkplugValue(); // a nested value is not re-encoded
    const std::string again = encodeSparkplug(first);
    SparkplugPayload second;
    if (!decodeSparkplug(again.data(), again.size(), second, why))
        std::abort();
    if (second.hasSeq != first.hasSeq || second.seq != first.seq || second.hasTimestamp != first.hasTimestamp
        || second.timestamp != first.timestamp || second.metrics.size() != first.metrics.size())
        std::abort();
    for (size_t i = 0; i < first.metrics.size(); ++i)
        if (!sameMetric(first.metrics[i], second.metrics[i]))
            std::abort();
    return 0;
}
