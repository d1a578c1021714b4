// The store-and-forward attributes as the loader reads them: from the
// session, from Defaults, carried across loads like the other defaults, and
// the one rule that says whether a session buffers.
#include <gtest/gtest.h>

#include <string>

#include "ConfigFixture.h"

namespace
{

// Loads small XML documents through the fixture's loadXml and checks the offline settings that
// arrive in g_sessions. file() builds two publisher sessions: s at index 0 takes the attributes a
// test passes in, and d at index 1 has none, so it shows what the defaults supply. The last test
// feeds single sessions through the loader to sessionBuffers, which decides from the loaded record
// alone.
class OfflineConfigTest : public cfgtest::ConfigFixture
{
};

// The defaults argument is a whole Defaults element or an empty string, placed ahead of the broker
// list.
std::string file(const std::string& defaults, const std::string& sessionAttributes)
{
    return cfgtest::options(defaults + "<BrokerList><Broker Name=\"b\" Host=\"127.0.0.1\"/></BrokerList><SessionList>"
        + "<Session Name=\"s\" Direction=\"PUB\" Broker=\"b\" Topic=\"t\" " + sessionAttributes + "/>"
        + "<Session Name=\"d\" Direction=\"PUB\" Broker=\"b\" Topic=\"u\"/></SessionList><Tags/>");
}

TEST_F(OfflineConfigTest, SessionAttributesAndDefaults)
{
    // Each attribute has a different value in Defaults and in session s, so a mix-up of the two
    // sources shows: 7 must win over 50 for s, while d gets 50.
    loadXml(file("<Defaults OfflineBufferSize=\"50\" OfflineSpoolDir=\"/var/spool/x\" TimestampKey=\"t0\"/>",
        "OfflineBufferSize=\"7\" OfflineSpoolDir=\"/tmp/s\" TimestampKey=\"ts\""));
    ASSERT_EQ(sessionCount(), 2);
    EXPECT_EQ(g_sessions[0].offline.bufferSize, 7);
    EXPECT_EQ(g_sessions[0].offline.spoolDir, "/tmp/s");
    EXPECT_EQ(g_sessions[0].offline.timestampKey, "ts");
    EXPECT_EQ(g_sessions[1].offline.bufferSize, 50);
    EXPECT_EQ(g_sessions[1].offline.spoolDir, "/var/spool/x");
    EXPECT_EQ(g_sessions[1].offline.timestampKey, "t0");

    // A later file without Defaults keeps the previous load's, as every
    // other default does.
    loadXml(file("", ""));
    // Session s has no attributes in this second document, so 50 can come only from the earlier
    // Defaults and not from its own former 7.
    EXPECT_EQ(g_sessions[0].offline.bufferSize, 50);
    EXPECT_EQ(g_sessions[0].offline.timestampKey, "t0");
}

TEST_F(OfflineConfigTest, WithoutTheAttributesNothingBuffers)
{
    // Needs defaults that no earlier test has set: loaded after the first test's Defaults, this
    // same document yields 50 instead of 0.
    loadXml(file("", ""));
    ASSERT_EQ(sessionCount(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g_sessions[i].offline.bufferSize, 0);
        EXPECT_TRUE(g_sessions[i].offline.spoolDir.empty());
        EXPECT_TRUE(g_sessions[i].offline.timestampKey.empty());
        EXPECT_FALSE(sessionBuffers(g_sessions[i]));
    }
}

TEST_F(OfflineConfigTest, BufferingNeedsAPublisherTheSwitchAndABound)
{
    struct Row {
        const char* attributes;
        bool buffers;
    };
    // Leaving OfflineBuffer out counts as on, as does 2, while 0 switches buffering off. The bound
    // must be above zero, and Direction is matched with its case.
    const Row rows[] = {
        { "Direction=\"PUB\" OfflineBufferSize=\"100\"", true },
        { "Direction=\"PUB\" OfflineBufferSize=\"100\" OfflineBuffer=\"2\"", true },
        { "Direction=\"PUB\" OfflineBufferSize=\"100\" OfflineBuffer=\"0\"", false },
        { "Direction=\"PUB\" OfflineBufferSize=\"0\"", false },
        { "Direction=\"PUB\" OfflineBufferSize=\"-3\"", false },
        { "Direction=\"SUB\" OfflineBufferSize=\"100\"", false },
        { "Direction=\"pub\" OfflineBufferSize=\"100\"", false },
        { "Direction=\"PUB\" OfflineBufferSize=\"100\" PayloadType=\"RAW\"", true },
        { "Direction=\"PUB\" OfflineBufferSize=\"100\" PayloadType=\"SPARKPLUG\" GroupId=\"g\" EdgeNodeId=\"n\"",
            false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        // Built here instead of with file(), which already writes a Direction; XML forbids the
        // same attribute twice in one element.
        loadXml(cfgtest::options("<BrokerList><Broker Name=\"b\" Host=\"127.0.0.1\"/></BrokerList><SessionList>"
                                 "<Session Name=\"s\" Broker=\"b\" Topic=\"t\" "
            + std::string(row.attributes) + "/></SessionList><Tags/>"));
        ASSERT_EQ(sessionCount(), 1);
        EXPECT_EQ(sessionBuffers(g_sessions[0]), row.buffers);
    }
}

} // namespace
