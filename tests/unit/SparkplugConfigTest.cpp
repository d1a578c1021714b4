// The Sparkplug attributes as the loader reads them, and the node's metrics
// as the session's tags make them: names, aliases, datatypes, and changed
// values against the ones last published.
#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "payload/SparkplugPayloads.h"

namespace
{

using cfgtest::options;

// Adds nothing to the fixture; it gives these tests a suite name of their own, with loadXml and
// sessionCount inherited.
class SparkplugConfig : public cfgtest::ConfigFixture
{
};

const std::string kBroker = R"(<BrokerList><Broker Name="B" Host="127.0.0.1"/></BrokerList>)";

TEST_F(SparkplugConfig, AttributesLoadIntoTheSessionAndStayEmptyWithoutThem)
{
    // Three sessions cover the cases: all attributes set, no PayloadType at all, and PayloadType
    // without the Sparkplug attributes on a SUB session.
    loadXml(options(kBroker + R"(<SessionList>
        <Session Name="sp" Direction="PUB" Broker="B" PayloadType="SPARKPLUG" GroupId="plant" EdgeNodeId="line1"
                 PrimaryHostId="scada"/>
        <Session Name="js" Direction="PUB" Broker="B" Topic="t"/>
        <Session Name="sub" Direction="SUB" Broker="B" Topic="t" PayloadType="SPARKPLUG"/>
      </SessionList>)"));
    // Fatal, because the lines below index g_sessions up to 2.
    ASSERT_EQ(sessionCount(), 3);
    EXPECT_EQ(g_sessions[0].payload, PayloadKind::Sparkplug);
    EXPECT_EQ(g_sessions[0].sparkplug.groupId, "plant");
    EXPECT_EQ(g_sessions[0].sparkplug.edgeNodeId, "line1");
    EXPECT_EQ(g_sessions[0].sparkplug.primaryHostId, "scada");
    // Without a PayloadType the session loads as Json.
    EXPECT_EQ(g_sessions[1].payload, PayloadKind::Json);
    EXPECT_EQ(g_sessions[1].sparkplug.groupId, "");
    EXPECT_EQ(g_sessions[1].sparkplug.edgeNodeId, "");
    EXPECT_EQ(g_sessions[1].sparkplug.primaryHostId, "");
    EXPECT_EQ(g_sessions[2].payload, PayloadKind::Sparkplug); // a word; the direction decides it does nothing
}

TEST_F(SparkplugConfig, TagsBecomeMetricsInTableOrder)
{
    // Tag 1 belongs to the other session and must be skipped without renumbering the rest. Tag 2
    // has no Name and takes its JSONPath; tag 3 has neither and is named after its table index;
    // tag 0 has no Type and becomes a Double.
    loadXml(options(kBroker + R"(<SessionList>
        <Session Name="sp" Direction="PUB" Broker="B" PayloadType="SPARKPLUG" GroupId="g" EdgeNodeId="n"/>
        <Session Name="other" Direction="PUB" Broker="B" Topic="t"/>
      </SessionList><Tags>
        <Tag Name="speed" Session="sp"/>
        <Tag Name="elsewhere" Session="other"/>
        <Tag Session="sp" JSONPath="a.b" Type="6"/>
        <Tag Session="sp" Type="3"/>
      </Tags>)"));
    const auto model = buildSparkplugModel(0);
    ASSERT_EQ(model->metrics().size(), 3u);
    const struct {
        int tag;
        const char* name;
        uint32_t datatype;
    } rows[] = { { 0, "speed", kSpDouble }, { 2, "a.b", kSpInt32 }, { 3, "tag3", kSpBoolean } };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(model->metrics()[i].tag, rows[i].tag);
        EXPECT_EQ(model->metrics()[i].name, rows[i].name);
        // The alias is the position in the model plus one, so tag 3, the third metric, has alias
        // 3.
        EXPECT_EQ(model->metrics()[i].alias, i + 1);
        EXPECT_EQ(model->metrics()[i].datatype, rows[i].datatype);
    }

    // Only values that differ from the last published one are changes, and
    // recording what was sent makes them published.
    for (int k : { 0, 2, 3 })
        storeLastValue(g_mqttTagArr[k], loadTagValue(g_mqttTagArr[k]));
    EXPECT_TRUE(sparkplugChangedSamples(*model, 5).empty());
    // Tag 2 sits at position 1 of the model. The change therefore carries metric 1, not the tag
    // index, and the time 1234 stored with the value, not the 5 passed to sparkplugChangedSamples.
    storeFreshTagData(g_mqttTagArr[2], 9, 1234);
    const auto changed = sparkplugChangedSamples(*model, 5);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].metric, 1u);
    EXPECT_EQ(changed[0].value, 9.0);
    EXPECT_EQ(changed[0].timestampMs, 1234);
    recordSparkplugSamples(*model, changed);
    EXPECT_TRUE(sparkplugChangedSamples(*model, 5).empty());
}

} // namespace
