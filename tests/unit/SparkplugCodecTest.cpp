// The Sparkplug B messages of an edge node: births, data and deaths carry
// what a host needs (names, aliases, datatypes, values, timestamps, sequence
// numbers), tag values survive the trip through each datatype, and commands
// become writes, a rebirth request or a reason to ignore them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "payload/SparkplugCodec.h"
#include "payload/SparkplugNode.h"

namespace
{

// A fixed time handed to the encoders in place of a clock, so the timestamps they write can be
// compared exactly.
constexpr int64_t kNow = 1766300000123;

// Decodes bytes that are expected to be valid. A failure is recorded with its reason but does not
// stop the test, since an ASSERT cannot be used in a function that returns a value; the caller
// then goes on with whatever was decoded.
SparkplugPayload decoded(const std::string& bytes)
{
    SparkplugPayload p;
    std::string why;
    EXPECT_TRUE(decodeSparkplug(bytes.data(), bytes.size(), p, why)) << why;
    return p;
}

// Three tags: 0 "temp" Double, 1 "count" Int32, 2 "run" Boolean.
SparkplugNodeModel threeTags()
{
    // The first argument is the tag a command writes to (4, 7, 9). Samples name a metric by its
    // position (0, 1, 2), and its alias is that position plus one. The three numberings differ on
    // purpose, so mixing them up fails a test.
    SparkplugNodeModel model;
    model.add(4, "temp", kSpDouble);
    model.add(7, "count", kSpInt32);
    model.add(9, "run", kSpBoolean);
    return model;
}

TEST(SparkplugDataType, TagTypeCodesSelectDatatypesAndDoubleIsTheDefault)
{
    // Codes 1 to 12 each have a datatype. The rows 0, -3 and 13 lie just outside or below that
    // range and get Double instead of an error.
    const struct {
        int type;
        uint32_t datatype;
    } rows[] = { { 1, kSpDouble }, { 0, kSpDouble }, { -3, kSpDouble }, { 13, kSpDouble }, { 2, kSpFloat },
        { 3, kSpBoolean }, { 4, kSpInt8 }, { 5, kSpInt16 }, { 6, kSpInt32 }, { 7, kSpInt64 }, { 8, kSpUInt8 },
        { 9, kSpUInt16 }, { 10, kSpUInt32 }, { 11, kSpUInt64 }, { 12, kSpDateTime } };
    for (const auto& r : rows)
        EXPECT_EQ(sparkplugDataTypeOfTagType(r.type), r.datatype) << "Type " << r.type;
}

TEST(SparkplugDataType, TagValuesAreRoundedAndClampedToTheDatatypeAndReadBack)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integers are rounded first and then held to their range: 65535.4 becomes 65535, 300 as Int8
    // becomes 127, and NaN as Int32 becomes 0. For Int64 the largest value has no exact double, so
    // both it and the expected literal are 2^63 when compared.
    const struct {
        uint32_t datatype;
        double in;
        double back;
    } rows[] = {
        { kSpDouble, 0.1, 0.1 },
        { kSpDouble, -1e300, -1e300 },
        { kSpFloat, 0.5, 0.5 },
        { kSpFloat, 0.1, static_cast<double>(0.1f) },
        { kSpBoolean, 2.5, 1.0 },
        { kSpBoolean, 0.0, 0.0 },
        { kSpInt8, -5.4, -5.0 },
        { kSpInt8, 300.0, 127.0 },
        { kSpInt8, -300.0, -128.0 },
        { kSpInt16, 40000.0, 32767.0 },
        { kSpInt32, -2.5e9, -2147483648.0 },
        { kSpInt32, 1.5, 2.0 },
        { kSpInt64, -1e19, -9223372036854775808.0 },
        { kSpInt64, 1e19, 9223372036854775807.0 },
        { kSpUInt8, -1.0, 0.0 },
        { kSpUInt8, 256.0, 255.0 },
        { kSpUInt16, 65535.4, 65535.0 },
        { kSpUInt32, 5e9, 4294967295.0 },
        { kSpUInt64, 1e20, 18446744073709551615.0 },
        { kSpDateTime, 1766300000123.0, 1766300000123.0 },
        { kSpInt32, nan, 0.0 },
    };
    for (const auto& r : rows) {
        const SparkplugValue v = sparkplugValueOf(r.datatype, r.in);
        EXPECT_EQ(v.kind, sparkplugValueKindOf(r.datatype));
        // No row expects -42, so a conversion that reports success without writing its result is
        // caught.
        double back = -42.0;
        std::string why;
        ASSERT_TRUE(sparkplugValueToDouble(r.datatype, v, back, why)) << why;
        EXPECT_EQ(back, r.back) << sparkplugDataTypeName(r.datatype) << " from " << r.in;
    }
}

// For -5 the 32-bit pattern is 2^32 - 5 = 4294967291, or 0xFFFFFFFB, and the unused upper half of
// the 64-bit member stays zero.
TEST(SparkplugDataType, IntegerFieldsCarryTheirTypesTheWayCodecsPutThem)
{
    // 32-bit and smaller signed types in the 32-bit field as two's complement;
    // UInt32 and the 64-bit types in the 64-bit field.
    EXPECT_EQ(sparkplugValueOf(kSpInt8, -5).bits, 0xFFFFFFFBu);
    EXPECT_EQ(sparkplugValueOf(kSpInt8, -5).kind, SparkplugValueKind::Int);
    EXPECT_EQ(sparkplugValueOf(kSpUInt32, 7).kind, SparkplugValueKind::Long);
    EXPECT_EQ(sparkplugValueOf(kSpInt64, -1).bits, UINT64_MAX);
    // A UInt32 sent in the 32-bit field still reads.
    SparkplugValue v;
    v.kind = SparkplugValueKind::Int;
    // The number is above the signed 32-bit maximum of 2147483647, so it comes back right only
    // when the field is read as unsigned.
    v.bits = 4000000000u;
    double out = 0;
    std::string why;
    ASSERT_TRUE(sparkplugValueToDouble(kSpUInt32, v, out, why));
    EXPECT_EQ(out, 4000000000.0);
}

TEST(SparkplugNode, BirthCarriesSequenceZeroBdSeqRebirthAndEveryMetric)
{
    const SparkplugNodeModel model = threeTags();
    // Each sample holds the metric's position, its value and its own timestamp.
    const std::vector<SparkplugSample> samples = { { 0, 21.5, 1000 }, { 1, -3, 2000 }, { 2, 1, 3000 } };
    const SparkplugPayload p = decoded(encodeNodeBirth(model, samples, 7, kNow));
    ASSERT_TRUE(p.hasSeq);
    EXPECT_EQ(p.seq, 0u);
    EXPECT_EQ(p.timestamp, static_cast<uint64_t>(kNow));
    // Two metrics of the node itself, bdSeq and the rebirth control, come ahead of the three tags.
    // The loop below skips them with i + 2.
    ASSERT_EQ(p.metrics.size(), 5u);
    EXPECT_EQ(p.metrics[0].name, "bdSeq");
    EXPECT_EQ(p.metrics[0].datatype, kSpUInt64);
    EXPECT_EQ(p.metrics[0].value.bits, 7u);
    EXPECT_EQ(p.metrics[1].name, "Node Control/Rebirth");
    EXPECT_EQ(p.metrics[1].datatype, kSpBoolean);
    EXPECT_EQ(p.metrics[1].value.kind, SparkplugValueKind::Boolean);
    EXPECT_EQ(p.metrics[1].value.bits, 0u);
    const char* names[] = { "temp", "count", "run" };
    for (size_t i = 0; i < 3; ++i) {
        const SparkplugMetric& m = p.metrics[i + 2];
        EXPECT_TRUE(m.hasName);
        EXPECT_EQ(m.name, names[i]);
        EXPECT_TRUE(m.hasAlias);
        // Aliases start at 1, which leaves 0 free to mean that a metric has none.
        EXPECT_EQ(m.alias, i + 1);
        EXPECT_EQ(m.datatype, model.metrics()[i].datatype);
        // The metric keeps its sample's time, while the payload as a whole carries kNow.
        EXPECT_EQ(m.timestamp, 1000u * (i + 1));
        double v = 0;
        std::string why;
        ASSERT_TRUE(sparkplugValueToDouble(m.datatype, m.value, v, why)) << why;
        EXPECT_EQ(v, samples[i].value);
    }
}

TEST(SparkplugNode, DataCarriesOnlyTheGivenMetricsByAliasWithTheirSequence)
{
    const SparkplugNodeModel model = threeTags();
    // The sample is for position 1, "count", so it goes out as alias 2. The name is left out
    // because the birth has already tied it to that alias.
    const SparkplugPayload p = decoded(encodeNodeData(model, { { 1, 42, 5000 } }, 200, kNow));
    ASSERT_TRUE(p.hasSeq);
    EXPECT_EQ(p.seq, 200u);
    ASSERT_EQ(p.metrics.size(), 1u);
    EXPECT_FALSE(p.metrics[0].hasName);
    EXPECT_EQ(p.metrics[0].alias, 2u);
    EXPECT_EQ(p.metrics[0].datatype, kSpInt32);
    EXPECT_EQ(p.metrics[0].value.bits, 42u);
    EXPECT_EQ(p.metrics[0].timestamp, 5000u);
}

TEST(SparkplugNode, DeathCarriesTheBdSeqAndNoSequence)
{
    // The argument is the bdSeq, the same number the birth carries, by which a host can match a
    // death to its birth.
    const SparkplugPayload p = decoded(encodeNodeDeath(255, kNow));
    EXPECT_FALSE(p.hasSeq);
    ASSERT_EQ(p.metrics.size(), 1u);
    EXPECT_EQ(p.metrics[0].name, "bdSeq");
    EXPECT_EQ(p.metrics[0].value.bits, 255u);
}

TEST(SparkplugNode, SequenceRunsOneTo255AndWrapsToZero)
{
    // The birth uses 0, so the first step gives 1. Step 255 gives 255 and step 256 gives 0 again;
    // 600 steps pass that point twice.
    uint64_t seq = 0;
    for (int i = 1; i <= 600; ++i) {
        seq = nextSparkplugSeq(seq);
        EXPECT_EQ(seq, static_cast<uint64_t>(i % 256));
    }
}

TEST(SparkplugNode, TopicsFollowTheNamespace)
{
    EXPECT_EQ(sparkplugNodeTopic("plant", "NBIRTH", "line1"), "spBv1.0/plant/NBIRTH/line1");
    EXPECT_EQ(sparkplugStateTopic("scada"), "spBv1.0/STATE/scada");
}

TEST(SparkplugNode, PrimaryHostStateReadsBothForms)
{
    // The result is 1 for online, 0 for offline and -1 for text that is neither. The JSON form
    // accepts extra blanks and either member order but needs a real true or false, not a string.
    // The bare words must be in capitals.
    const struct {
        const char* text;
        int state;
    } rows[] = {
        { R"({"online":true,"timestamp":1766300000123})", 1 },
        { R"({"timestamp": 1, "online" : false})", 0 },
        { "{\"online\":\n true}", 1 },
        { "ONLINE", 1 },
        { "OFFLINE", 0 },
        { "online", -1 },
        { R"({"online":"true"})", -1 },
        { R"({"timestamp":1})", -1 },
        { "", -1 },
        { R"({"online")", -1 },
    };
    for (const auto& r : rows)
        EXPECT_EQ(parseSparkplugState(r.text, std::strlen(r.text)), r.state) << r.text;
}

// --- commands ---------------------------------------------------------------

SparkplugMetric cmdMetric(const char* name, uint64_t alias, uint32_t datatype, SparkplugValue value)
{
    SparkplugMetric m;
    // A null name, alias 0 and kSpUnknown each mean that the field is absent, and the matching
    // flag is set from that. This lets a row describe a metric known just by name or by alias.
    m.hasName = name != nullptr;
    if (name)
        m.name = name;
    m.hasAlias = alias != 0;
    m.alias = alias;
    m.hasDatatype = datatype != kSpUnknown;
    m.datatype = datatype;
    m.value = value;
    return m;
}

// Encodes the metrics as a host's command: the payload has a timestamp, and no sequence number is
// set.
std::string command(std::vector<SparkplugMetric> metrics)
{
    SparkplugPayload p;
    p.hasTimestamp = true;
    p.timestamp = kNow;
    p.metrics = std::move(metrics);
    return encodeSparkplug(p);
}

TEST(SparkplugNode, CommandsBecomeWritesRebirthsOrReasons)
{
    const SparkplugNodeModel model = threeTags();
    SparkplugValue text;
    // The row using this value gives no datatype, so the model's Double applies and the refusal
    // comes from the value sitting in the string field, even though "12" reads as a number.
    text.kind = SparkplugValueKind::String;
    text.text = "12";
    // A metric marked null and one that simply has no value are told apart by their reasons, so
    // the null one is prepared here, where the flag can be set.
    SparkplugMetric nullWrite = cmdMetric("temp", 0, kSpDouble, {});
    nullWrite.isNull = true;
    // Aliases 1, 2 and 3 lead to tags 4, 7 and 9. One row pairs the name "run" with alias 1, which
    // is "temp", and must write tag 9. The last row shows that a bad metric costs neither the
    // write before it nor the rebirth after it.
    const struct {
        const char* what;
        std::vector<SparkplugMetric> metrics;
        bool rebirth;
        std::vector<SparkplugWrite> writes;
        std::vector<std::string> ignored;
    } rows[] = {
        { "rebirth", { cmdMetric("Node Control/Rebirth", 0, kSpBoolean, sparkplugValueOf(kSpBoolean, 1)) }, true, {},
            {} },
        { "rebirth false", { cmdMetric("Node Control/Rebirth", 0, kSpBoolean, sparkplugValueOf(kSpBoolean, 0)) }, false,
            {}, {} },
        { "rebirth as a number", { cmdMetric("Node Control/Rebirth", 0, kSpInt32, sparkplugValueOf(kSpInt32, 1)) },
            false, {}, { "'Node Control/Rebirth': Int32, expected Boolean" } },
        { "write by name", { cmdMetric("temp", 0, kSpDouble, sparkplugValueOf(kSpDouble, 3.25)) }, false,
            { { 4, 3.25 } }, {} },
        { "write by alias", { cmdMetric(nullptr, 2, kSpInt32, sparkplugValueOf(kSpInt32, -9)) }, false, { { 7, -9 } },
            {} },
        { "write by alias without datatype", { cmdMetric(nullptr, 3, kSpUnknown, sparkplugValueOf(kSpBoolean, 1)) },
            false, { { 9, 1 } }, {} },
        { "the name decides over the alias", { cmdMetric("run", 1, kSpBoolean, sparkplugValueOf(kSpBoolean, 1)) },
            false, { { 9, 1 } }, {} },
        { "unknown name", { cmdMetric("nope", 0, kSpDouble, sparkplugValueOf(kSpDouble, 1)) }, false, {},
            { "'nope': unknown metric" } },
        { "unknown alias", { cmdMetric(nullptr, 99, kSpDouble, sparkplugValueOf(kSpDouble, 1)) }, false, {},
            { "alias 99: unknown metric" } },
        { "alias zero", { cmdMetric(nullptr, 0, kSpDouble, sparkplugValueOf(kSpDouble, 1)) }, false, {},
            { "unnamed metric: unknown metric" } },
        { "wrong datatype", { cmdMetric("count", 0, kSpDouble, sparkplugValueOf(kSpDouble, 1)) }, false, {},
            { "'count': Double, expected Int32" } },
        { "value in the wrong field", { cmdMetric("temp", 0, kSpUnknown, text) }, false, {},
            { "'temp': Double value not in its field" } },
        { "no value", { cmdMetric("temp", 0, kSpDouble, {}) }, false, {}, { "'temp': no value" } },
        { "null value", { nullWrite }, false, {}, { "'temp': null value" } },
        { "a write, a bad one and a rebirth",
            { cmdMetric("temp", 0, kSpDouble, sparkplugValueOf(kSpDouble, 1)),
                cmdMetric(nullptr, 50, kSpDouble, sparkplugValueOf(kSpDouble, 1)),
                cmdMetric("Node Control/Rebirth", 0, kSpBoolean, sparkplugValueOf(kSpBoolean, 1)) },
            true, { { 4, 1 } }, { "alias 50: unknown metric" } },
    };
    for (const auto& r : rows) {
        const std::string bytes = command(r.metrics);
        const SparkplugCommand c = decodeNodeCommand(model, bytes.data(), bytes.size());
        // An ignored metric is not an error of the message; the error text is for bytes that
        // cannot be decoded as a whole.
        EXPECT_EQ(c.error, "") << r.what;
        EXPECT_EQ(c.rebirth, r.rebirth) << r.what;
        // A mismatch ends the test here, before the loop indexes both lists by the same position.
        ASSERT_EQ(c.writes.size(), r.writes.size()) << r.what;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            EXPECT_EQ(c.writes[i].tag, r.writes[i].tag) << r.what;
            EXPECT_EQ(c.writes[i].value, r.writes[i].value) << r.what;
        }
        EXPECT_EQ(c.ignored, r.ignored) << r.what;
    }
}

// A metric nested `depth` templates deep.
std::string nestedTemplates(int depth)
{
    // The message is built from the inside out, because each wrapper starts with the length of
    // what it holds. One level adds 5 bytes, 2 for the template and 3 for the metric, so twenty
    // levels make 100.
    std::string inner; // an empty metric
    for (int i = 0; i < depth; ++i) {
        // Template { metrics = 2: inner }
        std::string tmpl = "\x12" + std::string(1, static_cast<char>(inner.size())) + inner;
        // A length is written as a single byte, which as a varint can hold at most 127. Longer
        // content gives an empty string as a sign that the depth is out of reach.
        if (inner.size() > 127)
            return std::string();
        // Metric { template_value = 18: tmpl }
        inner = "\x92\x01" + std::string(1, static_cast<char>(tmpl.size())) + tmpl;
    }
    return "\x12" + std::string(1, static_cast<char>(inner.size())) + inner; // Payload.metrics
}

TEST(SparkplugNode, MalformedCommandsAreRefusedWithAReason)
{
    const SparkplugNodeModel model = threeTags();
    // A message that would write 3.25 to tag 4 if it were whole, so cutting it short also checks
    // that no part of it is carried out.
    const std::string valid = command({ cmdMetric("temp", 0, kSpDouble, sparkplugValueOf(kSpDouble, 3.25)) });
    const std::string deep = nestedTemplates(20);
    ASSERT_FALSE(deep.empty());
    // A key byte is the field number times 8 plus the wire type: 0x10 is field 2 as a varint, 0x0b
    // is field 1 as a group. In the text row '{' is 123 = 15 * 8 + 3, also a group. The lengths
    // are given to std::string explicitly because some rows contain zero bytes, at which a plain
    // literal would end.
    const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        { "truncated in a metric", valid.substr(0, valid.size() - 3) },
        { "truncated varint", std::string("\x08\xff\xff", 3) },
        { "metrics as a varint", std::string("\x10\x05", 2) },
        { "timestamp as a length", std::string("\x0a\x01\x00", 3) },
        { "metric name as fixed32", std::string("\x12\x05\x0d\x01\x02\x03\x04", 7) },
        { "length past the end", std::string("\x12\xff\xff\xff\xff\x0f\x01", 7) },
        { "ten-byte length", std::string("\x12\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11) },
        { "group wire type", std::string("\x0b\x0c", 2) },
        { "wire type 7", std::string("\x0f", 1) },
        { "field number zero", std::string("\x02\x00", 2) },
        { "templates twenty deep", deep },
        { "text", std::string("{\"temp\": 1}") },
    };
    for (const auto& r : rows) {
        const SparkplugCommand c = decodeNodeCommand(model, r.bytes.data(), r.bytes.size());
        EXPECT_NE(c.error, "") << r.what;
        // Refusal covers the whole message: nothing decoded ahead of the bad spot may be left for
        // the caller to act on.
        EXPECT_TRUE(c.writes.empty()) << r.what;
        EXPECT_FALSE(c.rebirth) << r.what;
    }
    // The nesting bound, not the decoder's recursion, refuses the deep one.
    EXPECT_NE(decodeNodeCommand(model, deep.data(), deep.size()).error.find("nested deeper"), std::string::npos);
    // Nesting within the bound decodes; its metric carries no scalar and is
    // refused by name.
    const std::string shallow = nestedTemplates(kSparkplugMaxNesting / 2 - 1);
    // One template level is two nested messages, the metric and the template inside it, which is
    // why the depth is taken from half the bound.
    const SparkplugCommand c = decodeNodeCommand(model, shallow.data(), shallow.size());
    EXPECT_EQ(c.error, "");
    // The one entry is for the outermost metric; the templates inside it are not reported
    // separately.
    EXPECT_EQ(c.ignored.size(), 1u);
}

TEST(SparkplugCodec, DescriptionNamesEachMetric)
{
    const SparkplugNodeModel model = threeTags();
    const std::string text
        = describeSparkplug(decoded(encodeNodeBirth(model, { { 0, 21.5, 1000 }, { 1, -3, 2000 } }, 3, kNow)));
    // The line break is part of the search, so a sequence number that merely starts with 0 would
    // not match.
    EXPECT_NE(text.find("seq 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("metric \"bdSeq\" UInt64 = 3"), std::string::npos) << text;
    // One line brings together what the host gets from a birth: name, alias, datatype, value and
    // the sample's own time after the @.
    EXPECT_NE(text.find("metric \"temp\" alias 1 Double = 21.5 @1000"), std::string::npos) << text;
    EXPECT_NE(text.find("metric \"count\" alias 2 Int32 = -3 @2000"), std::string::npos) << text;
}

} // namespace
