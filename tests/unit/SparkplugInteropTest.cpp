// The driver's Sparkplug B messages against a codec nobody here wrote: the
// Eclipse Tahu JavaScript codec reads every birth, data and death message
// the driver encodes exactly as the driver meant it, and the commands it
// encodes reach the driver as the writes and rebirth requests they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SparkplugPeer.h"
#include "payload/SparkplugNode.h"

namespace
{

// Milliseconds since 1970. It is the timestamp of each encoded message and the base of the
// samples' own timestamps.
constexpr int64_t kNow = 1766300000123;

// One tag of every datatype a `Type` code selects, with a value each type
// carries exactly.
struct Row {
    int tagType;
    const char* typeName;
    double value;
    const char* printed; // as the codec prints the value
};
// The order counts: the row at position i becomes tag 10 + i with alias i + 1, and the tests pick
// rows by position. The UInt64 literal is 2^53 + 1, which a double can't hold; it rounds to
// 9007199254740992, and that is the text expected back.
const Row kRows[] = {
    { 1, "Double", -21.125, "-21.125" },
    { 2, "Float", 0.75, "0.75" },
    { 3, "Boolean", 1, "true" },
    { 4, "Int8", -5, "-5" },
    { 5, "Int16", -30000, "-30000" },
    { 6, "Int32", -2000000000, "-2000000000" },
    { 7, "Int64", -5000000000.0, "-5000000000" },
    { 8, "UInt8", 250, "250" },
    { 9, "UInt16", 65000, "65000" },
    { 10, "UInt32", 4000000000.0, "4000000000" },
    { 11, "UInt64", 9007199254740993.0, "9007199254740992" },
    { 12, "DateTime", 1766300000000.0, "1766300000000" },
};

// Builds the model both tests share, one metric per row in row order.
SparkplugNodeModel everyType()
{
    SparkplugNodeModel model;
    // Starting at 10 keeps tag number, position and alias apart: Int8 is at position 3, has alias
    // 4 and is tag 13. A mix-up of two of them then gives a visibly wrong number.
    int tag = 10;
    for (const Row& r : kRows)
        model.add(tag++, std::string("tags/") + r.typeName, sparkplugDataTypeOfTagType(r.tagType));
    return model;
}

TEST(SparkplugInterop, TheCodecReadsBirthDataAndDeath)
{
    const SparkplugNodeModel model = everyType();
    std::vector<SparkplugSample> all;
    // Each sample is one millisecond older than the one before, so a metric that got its
    // neighbour's timestamp fails the comparison below.
    for (size_t i = 0; i < std::size(kRows); ++i)
        all.push_back({ i, kRows[i].value, kNow - static_cast<int64_t>(i) });
    // The birth takes 42 as its bdSeq and no sequence number; the data message takes 255, the
    // highest number a Sparkplug sequence reaches before it wraps to 0. The death takes the same
    // 42 as the birth, which is how a host pairs the two.
    const std::vector<std::string> sent = { encodeNodeBirth(model, all, 42, kNow),
        encodeNodeData(model, { all[3], all[10] }, 255, kNow), encodeNodeDeath(42, kNow) };
    std::string why;
    const std::vector<sparkplugpeer::Payload> got = sparkplugpeer::decode(sent, why);
    // The peer reports failure through this text, so it is checked before the payloads and shows
    // the reason when it isn't empty.
    ASSERT_EQ(why, "");
    ASSERT_EQ(got.size(), 3u);

    const sparkplugpeer::Payload& birth = got[0];
    EXPECT_EQ(birth.error, "");
    EXPECT_EQ(birth.seq, "0");
    EXPECT_EQ(birth.timestamp, std::to_string(kNow));
    // The birth puts two metrics of its own, bdSeq and the rebirth control, ahead of the tags: 12
    // rows give 14 metrics.
    ASSERT_EQ(birth.metrics.size(), std::size(kRows) + 2);
    EXPECT_EQ(birth.metrics[0].name, "bdSeq");
    EXPECT_EQ(birth.metrics[0].type, "UInt64");
    EXPECT_EQ(birth.metrics[0].value, "42");
    EXPECT_EQ(birth.metrics[1].name, "Node Control/Rebirth");
    EXPECT_EQ(birth.metrics[1].type, "Boolean");
    EXPECT_EQ(birth.metrics[1].value, "false");
    for (size_t i = 0; i < std::size(kRows); ++i) {
        // Skips those two leading metrics, so row 0 is compared with metric 2.
        const sparkplugpeer::Metric& m = birth.metrics[i + 2];
        EXPECT_EQ(m.name, std::string("tags/") + kRows[i].typeName);
        EXPECT_EQ(m.alias, std::to_string(i + 1));
        EXPECT_EQ(m.type, kRows[i].typeName);
        EXPECT_EQ(m.value, kRows[i].printed) << m.type;
        EXPECT_EQ(m.timestamp, std::to_string(kNow - static_cast<int64_t>(i)));
    }

    const sparkplugpeer::Payload& data = got[1];
    EXPECT_EQ(data.seq, "255");
    ASSERT_EQ(data.metrics.size(), 2u);
    // The peer gives "-" for a field the message doesn't carry. Data metrics go by alias alone, so
    // a host needs the birth to name them: position 3 is alias 4, and position 10 is alias 11.
    EXPECT_EQ(data.metrics[0].name, "-");
    EXPECT_EQ(data.metrics[0].alias, "4");
    EXPECT_EQ(data.metrics[0].type, "Int8");
    EXPECT_EQ(data.metrics[0].value, "-5");
    EXPECT_EQ(data.metrics[1].alias, "11");
    EXPECT_EQ(data.metrics[1].value, "9007199254740992");

    const sparkplugpeer::Payload& death = got[2];
    // A death message has no sequence number, only the bdSeq metric.
    EXPECT_EQ(death.seq, "-");
    ASSERT_EQ(death.metrics.size(), 1u);
    EXPECT_EQ(death.metrics[0].name, "bdSeq");
    EXPECT_EQ(death.metrics[0].value, "42");
}

TEST(SparkplugInterop, CommandsTheCodecEncodesReachTheDriver)
{
    const SparkplugNodeModel model = everyType();
    // Each row is a command as JSON and what decoding must yield. Writes name the tag, not the
    // alias: alias 4 is position 3, hence tag 13. The last three rows, a string for a Double, an
    // unknown alias and an unknown name, are counted as ignored and cause no write.
    const struct {
        const char* json;
        bool rebirth;
        std::vector<SparkplugWrite> writes;
        size_t ignored;
    } rows[] = {
        { R"({"timestamp":1,"metrics":[{"name":"Node Control/Rebirth","type":"Boolean","value":true}]})", true, {}, 0 },
        { R"({"timestamp":1,"metrics":[{"name":"tags/Double","type":"Double","value":2.5}]})", false, { { 10, 2.5 } },
            0 },
        { R"({"timestamp":1,"metrics":[{"alias":4,"type":"Int8","value":-7}]})", false, { { 13, -7 } }, 0 },
        { R"({"timestamp":1,"metrics":[{"alias":10,"type":"UInt32","value":4000000000}]})", false,
            { { 19, 4000000000.0 } }, 0 },
        { R"({"timestamp":1,"metrics":[{"alias":7,"type":"Int64","value":-5000000000}]})", false,
            { { 16, -5000000000.0 } }, 0 },
        { R"({"timestamp":1,"metrics":[{"name":"tags/Float","type":"Float","value":0.25},
            {"alias":3,"type":"Boolean","value":false}]})",
            false, { { 11, 0.25 }, { 12, 0 } }, 0 },
        { R"({"timestamp":1,"metrics":[{"alias":1,"type":"String","value":"1.5"}]})", false, {}, 1 },
        { R"({"timestamp":1,"metrics":[{"alias":99,"type":"Double","value":1}]})", false, {}, 1 },
        { R"({"timestamp":1,"metrics":[{"name":"tags/none","type":"Double","value":1}]})", false, {}, 1 },
    };
    std::vector<std::string> json;
    for (const auto& r : rows) {
        // A raw string that spans two source lines contains a newline; turning it into a space
        // keeps each command on one line. JSON treats both as white space, so the meaning stays
        // the same.
        std::string line = r.json;
        for (char& c : line)
            if (c == '\n')
                c = ' ';
        json.push_back(line);
    }
    std::string why;
    const std::vector<std::string> encoded = sparkplugpeer::encode(json, why);
    ASSERT_EQ(why, "");
    // One encoded message per row, in row order; the loop below relies on it when it indexes both
    // by i.
    ASSERT_EQ(encoded.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        // The length goes along with the pointer because an encoded payload is binary and may
        // contain zero bytes.
        const SparkplugCommand c = decodeNodeCommand(model, encoded[i].data(), encoded[i].size());
        // Holds for the ignored rows too: a metric that can't be applied is not an error of the
        // whole message.
        EXPECT_EQ(c.error, "") << rows[i].json;
        EXPECT_EQ(c.rebirth, rows[i].rebirth) << rows[i].json;
        // Fatal, so that the inner loop can't run past the expected writes.
        ASSERT_EQ(c.writes.size(), rows[i].writes.size()) << rows[i].json;
        for (size_t k = 0; k < c.writes.size(); ++k) {
            EXPECT_EQ(c.writes[k].tag, rows[i].writes[k].tag) << rows[i].json;
            EXPECT_EQ(c.writes[k].value, rows[i].writes[k].value) << rows[i].json;
        }
        EXPECT_EQ(c.ignored.size(), rows[i].ignored) << rows[i].json;
    }
}

} // namespace
