// The plans compiled at load must give exactly what walking the tag table
// gives: the same payload bytes, the same tags per session.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "ConfigFixture.h"
#include "config/SessionPlans.h"
#include "config/TagValue.h"
#include "payload/SessionPayload.h"

namespace {

class SessionPlanTest : public cfgtest::ConfigFixture {};

std::string randomPath(std::mt19937& rng)
{
    static const char* const pieces[] = {"a", "b", "a1", "B", "", "q\\\"", "x y", "\xC3\xA9", "a10", "a9"};
    std::string path = (rng() % 3 == 0) ? "$." : "";
    const int depth = static_cast<int>(rng() % 4);
    for (int i = 0; i < depth; ++i) {
        if (i > 0)
            path += '.';
        path += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
    return path;
}

std::string xmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    return out;
}

TEST_F(SessionPlanTest, TemplateAndTreeWriteTheSameBytes)
{
    std::mt19937 rng(20261220);
    const double values[] = {0.0, -0.0, 1.5, 1234567.0, 1e-5, -3.25, NAN, INFINITY, -INFINITY, 42.0};
    for (int round = 0; round < 200; ++round) {
        const char* type = round % 5 == 0 ? "RAW" : round % 5 == 1 ? "BINARY" : "JSON";
        std::string xml = std::string("<Options><BrokerList/><SessionList>") +
                          "<Session Name=\"p\" Direction=\"PUB\" PayloadType=\"" + type + "\"/>" +
                          "<Session Name=\"other\" Direction=\"PUB\"/></SessionList><Tags>";
        const int tags = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < tags; ++k)
            xml += "<Tag Session=\"" + std::string(rng() % 4 == 0 ? "other" : "p") + "\" JSONPath=\"" +
                   xmlEscape(randomPath(rng)) + "\"/>";
        xml += "</Tags></Options>";
        loadXml(xml);
        ASSERT_EQ(tagCount(), tags);
        for (int k = 0; k < tags; ++k)
            storeTagValue(g_mqttTagArr[k], values[rng() % (sizeof values / sizeof values[0])]);
        ASSERT_NE(currentSessionPlans(), nullptr);
        const std::string compiled0 = buildSessionPayload(0);
        const std::string compiled1 = buildSessionPayload(1);
        clearSessionPlans();
        EXPECT_EQ(compiled0, buildSessionPayload(0)) << xml;
        EXPECT_EQ(compiled1, buildSessionPayload(1)) << xml;
    }
}

TEST_F(SessionPlanTest, PlansListEachSessionsTagsAndFollowTheCounts)
{
    loadXml(R"(<Options><BrokerList/><SessionList><Session Name="a"/><Session Name="b"/></SessionList>
      <Tags><Tag Session="b" JSONPath="x.y"/><Tag Session="a"/><Tag Session="none"/><Tag Session="b"/></Tags></Options>)");
    std::shared_ptr<const SessionPlans> keep;
    const SessionPlan* b = sessionPlan(1, keep);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tags, (std::vector<int>{0, 3}));
    EXPECT_EQ(b->segments[0], (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(b->segments[1].empty());
    ASSERT_NE(sessionPlan(0, keep), nullptr);
    EXPECT_EQ(sessionPlan(0, keep)->tags, (std::vector<int>{1}));
    EXPECT_EQ(sessionPlan(2, keep), nullptr);
    // A hot reload empties the counts: the plan no longer applies.
    g_mqttTagCount.store(0);
    EXPECT_EQ(sessionPlan(1, keep), nullptr);
    EXPECT_EQ(buildSessionPayload(1), "{}");
}

} // namespace
