// The plans compiled at load must give exactly what walking the tag table
// gives: the same payload bytes, the same tags per session.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "ConfigFixture.h"
#include "config/TagValue.h"
#include "driver/MQTTDriver.h"
#include "payload/InboundDecode.h"
#include "payload/SessionPayload.h"
#include "payload/SessionPlans.h"
#include "tags/TagQueues.h"

namespace
{

// Adds nothing to ConfigFixture beyond a suite name. The tests here mostly do the same work twice,
// once with the compiled plans and once without them, and compare the results.
class SessionPlanTest : public cfgtest::ConfigFixture
{
};

// Joins up to three pieces with dots, after a "$." in about one case of three. Depth 0 gives a
// path without keys, and the small choice of pieces makes equal paths and paths that are prefixes
// of others likely within one table.
std::string randomPath(std::mt19937& rng)
{
    // The pieces aim at what the two writers could treat differently: keys whose byte order is not
    // numeric order (a1, a10, a9), an empty segment, characters that need JSON escaping, a blank
    // and non-ASCII bytes.
    static const char* const pieces[] = { "a", "b", "a1", "B", "", "q\\\"", "x y", "\xC3\xA9", "a10", "a9" };
    std::string path = (rng() % 3 == 0) ? "$." : "";
    const int depth = static_cast<int>(rng() % 4);
    for (int i = 0; i < depth; ++i) {
        if (i > 0)
            path += '.';
        path += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
    return path;
}

// Replaces the three characters that cannot stand as they are in a double-quoted XML attribute.
// The other bytes, backslashes and UTF-8 sequences included, pass through, so the loaded path is
// the one that was drawn.
std::string xmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '"' ? std::string("&quot;")
            : c == '&'  ? std::string("&amp;")
            : c == '<'  ? std::string("&lt;")
                        : std::string(1, c);
    return out;
}

TEST_F(SessionPlanTest, TemplateAndTreeWriteTheSameBytes)
{
    // The seed is fixed, so a failing round comes up again on the next run; the XML in the message
    // shows its table.
    std::mt19937 rng(20261220);
    const double values[] = { 0.0, -0.0, 1.5, 1234567.0, 1e-5, -3.25, NAN, INFINITY, -INFINITY, 42.0 };
    for (int round = 0; round < 200; ++round) {
        // Of the 200 rounds 40 are RAW, 40 BINARY and 120 JSON.
        const char* type = round % 5 == 0 ? "RAW" : round % 5 == 1 ? "BINARY" : "JSON";
        std::string xml = std::string("<Options><BrokerList/><SessionList>")
            + "<Session Name=\"p\" Direction=\"PUB\" PayloadType=\"" + type + "\"/>"
            + "<Session Name=\"other\" Direction=\"PUB\"/></SessionList><Tags>";
        const int tags = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < tags; ++k)
            xml += "<Tag Session=\"" + std::string(rng() % 4 == 0 ? "other" : "p") + "\" JSONPath=\""
                + xmlEscape(randomPath(rng)) + "\"/>";
        xml += "</Tags></Options>";
        loadXml(xml);
        // If a tag were not loaded, the loop below would store into records past the count and the
        // comparison would cover fewer tags than drawn.
        ASSERT_EQ(tagCount(), tags);
        for (int k = 0; k < tags; ++k)
            storeTagValue(g_mqttTagArr[k], values[rng() % (sizeof values / sizeof values[0])]);
        // Without plans both builds would take the tree's way and agree trivially, so their
        // presence is checked first.
        ASSERT_NE(currentSessionPlans(), nullptr);
        const std::string compiled0 = buildSessionPayload(0);
        const std::string compiled1 = buildSessionPayload(1);
        // The compiled payloads must be taken before this call. Afterwards the same function, with
        // the same values still in the table, has no plan to use.
        clearSessionPlans();
        EXPECT_EQ(compiled0, buildSessionPayload(0)) << xml;
        EXPECT_EQ(compiled1, buildSessionPayload(1)) << xml;
    }
}

// The plan keeps each number's text with the bits it came from; publish
// after publish, with a few values changing in between (to a value of other
// bits but the same text, to -0.0 from 0.0, to NaN and back, to the same
// value), the payload stays the tree's, byte for byte.
TEST_F(SessionPlanTest, KeptNumberTextsFollowEveryChange)
{
    std::mt19937 rng(20261221);
    // The values 1.5, 1.5000001 and 1.50000011 have different bits but print alike with six
    // digits. Both zeros compare equal yet print differently, and a NaN is unequal even to itself,
    // so comparing the numbers instead of their bits would go wrong here.
    const double values[] = { 0.0, -0.0, 1.5, 1.5000001, 1.50000011, 1234567.0, 1e-5, -3.25, NAN, -NAN, INFINITY,
        -INFINITY, 42.0, 1e300, -1.23456789e-300, 5e-324 };
    for (int round = 0; round < 40; ++round) {
        std::string xml = "<Options><BrokerList/><SessionList><Session Name=\"p\" Direction=\"PUB\"/>"
                          "</SessionList><Tags>";
        const int tags = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < tags; ++k)
            xml += "<Tag Session=\"p\" JSONPath=\"" + xmlEscape(randomPath(rng)) + "\"/>";
        xml += "</Tags></Options>";
        loadXml(xml);
        ASSERT_EQ(tagCount(), tags);
        // The plan is a bare pointer into the shared plans, so this owner is declared beside it
        // and stays in scope for all the publishes that use it.
        std::shared_ptr<const SessionPlans> keep;
        const SessionPlan* plan = sessionPlan(0, keep);
        ASSERT_NE(plan, nullptr);
        // This is where the kept texts live; without it the test would pass without touching them.
        ASSERT_NE(plan->rendered, nullptr);
        for (int publish = 0; publish < 50; ++publish) {
            // Zero to three changes: some publishes reuse each kept text, and one tag may be drawn
            // twice.
            const int changes = static_cast<int>(rng() % 4);
            for (int c = 0; c < changes; ++c)
                storeTagValue(g_mqttTagArr[rng() % static_cast<unsigned>(tags)],
                    values[rng() % (sizeof values / sizeof values[0])]);
            // One plan serves all 50 publishes, so a text kept too long shows up in a later one.
            // Passing a null plan builds the reference payload from the tree.
            const std::string kept = buildSessionPayload(0, plan);
            ASSERT_EQ(kept, buildSessionPayload(0, nullptr)) << xml << " publish " << publish;
        }
    }
}

TEST_F(SessionPlanTest, PlansListEachSessionsTagsAndFollowTheCounts)
{
    // Record 0 and record 3 go to "b" (index 1) and record 1 to "a" (index 0). Record 2 names a
    // session that does not exist and appears in neither list.
    loadXml(R"(<Options><BrokerList/><SessionList><Session Name="a"/><Session Name="b"/></SessionList>
      <Tags><Tag Session="b" JSONPath="x.y"/><Tag Session="a"/><Tag Session="none"/><Tag Session="b"/></Tags></Options>)");
    std::shared_ptr<const SessionPlans> keep;
    const SessionPlan* b = sessionPlan(1, keep);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tags, (std::vector<int> { 0, 3 }));
    // The segments run parallel to the tags, not to the table: entry 0 belongs to tag 0 and entry
    // 1 to tag 3, which has no path and so no segments.
    EXPECT_EQ(b->segments[0], (std::vector<std::string> { "x", "y" }));
    EXPECT_TRUE(b->segments[1].empty());
    ASSERT_NE(sessionPlan(0, keep), nullptr);
    EXPECT_EQ(sessionPlan(0, keep)->tags, (std::vector<int> { 1 }));
    EXPECT_EQ(sessionPlan(2, keep), nullptr);
    // A hot reload empties the counts: the plan no longer applies.
    g_mqttTagCount.store(0);
    EXPECT_EQ(sessionPlan(1, keep), nullptr);
    // With the plan refused, the build goes by the count, finds no tags and still returns a valid
    // empty object.
    EXPECT_EQ(buildSessionPayload(1), "{}");
}

// Strings together up to 39 JSON fragments without regard to grammar, so many payloads break off
// or go wrong part way, where the two decoders must still agree on what was applied.
std::string randomPayload(std::mt19937& rng)
{
    static const char* const pieces[] = { "{", "}", "\"a\"", "\"b\"", ":", ",", "1.5", "\"2\"", "[", "]",
        "\"a1\":", " ", "-", "e3", "\\\"", "\"\"", "\"x y\":7", "null" };
    std::string out;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i)
        out += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    // About one payload in eight gets a zero byte in the middle, which a decoder that stopped at a
    // terminator instead of using the length would treat as the end.
    if (rng() % 8 == 0)
        out.insert(out.size() / 2, 1, '\0');
    return out;
}

// What decoding can leave behind in one tag, as far as the comparison looks: current value,
// quality, the number of queued samples and the last value.
struct TagState {
    double value;
    uint8_t quality;
    size_t queued;
    double lastValue;
};

std::vector<TagState> snapshot(int tags)
{
    std::vector<TagState> out;
    for (int k = 0; k < tags; ++k) {
        std::vector<ExternTagData> drained;
        MQTT_Driver driver;
        // The queue is compared by the count this returns, not by the contents of the samples.
        // Reading may change the queue, so a snapshot is taken once per pass.
        const int n = driver.readTagBuffer(k, drained);
        const MqttTagInfo& t = g_mqttTagArr[k];
        out.push_back({ loadTagValue(t), loadTagQuality(t), static_cast<size_t>(n), loadLastValue(t) });
    }
    return out;
}

bool sameState(const std::vector<TagState>& a, const std::vector<TagState>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Two NaNs count as the same here, because == would report a difference between equal
        // results. Zero and negative zero also count as the same.
        const bool sameValue = a[i].value == b[i].value || (std::isnan(a[i].value) && std::isnan(b[i].value));
        const bool sameLast
            = a[i].lastValue == b[i].lastValue || (std::isnan(a[i].lastValue) && std::isnan(b[i].lastValue));
        if (!sameValue || !sameLast || a[i].quality != b[i].quality || a[i].queued != b[i].queued)
            return false;
    }
    return true;
}

TEST_F(SessionPlanTest, PlannedDecodingMatchesTheTableWalk)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 300; ++round) {
        const char* type = round % 4 == 0 ? "BINARY" : round % 4 == 1 ? "RAW" : "JSON";
        std::string xml = std::string("<Options><BrokerList/><SessionList>") + "<Session Name=\"s\" PayloadType=\""
            + type + "\"/><Session Name=\"o\"/></SessionList><Tags>";
        const int tags = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < tags; ++k)
            xml += "<Tag Session=\"" + std::string(rng() % 4 == 0 ? "o" : "s") + "\" JSONPath=\""
                + xmlEscape(randomPath(rng)) + "\" ByteOffset=\"" + std::to_string(rng() % 6) + "\" Length=\""
                + std::to_string(rng() % 4) + "\"/>";
        xml += "</Tags></Options>";
        // The payload is drawn once, before the two passes, so both decode the same bytes.
        const std::string payload = randomPayload(rng);
        std::vector<TagState> planned, walked;
        for (int pass = 0; pass < 2; ++pass) {
            // Loading again and replacing the queues gives the second pass the same starting
            // state; otherwise it would see the values and samples the first one left.
            loadXml(xml);
            replaceTagQueues(tagCount());
            // This has to follow loadXml, since loading compiles the plans anew.
            if (pass == 1)
                clearSessionPlans();
            // Whatever the decoding writes to stderr is captured and dropped; the tag states alone
            // decide the test.
            testsupport::captureStderr([&] {
                applyPayloadToSession(0, payload.data(), static_cast<int>(payload.size()));
                markSessionNotTopical(1);
            });
            (pass == 0 ? planned : walked) = snapshot(tags);
        }
        EXPECT_TRUE(sameState(planned, walked)) << xml << "\npayload: " << payload;
    }
}

} // namespace
