// The protocol version, transport and reason texts of a connection attempt:
// the pure derivations the session thread applies to each attempt.
#include <gtest/gtest.h>

#include <MQTTAsync.h>

#include <string>

#include "ConfigFixture.h"
#include "session/ConnectOptions.h"
#include "session/ConnectOptionsV5.h"
#include "session/ReasonText.h"
#include "session/ServerUri.h"

namespace
{

// Checks, without connecting to anything, the functions that turn broker and session records into
// connection settings. serverUri and brokerUsesWebSocket work on records that broker() makes with
// a fixed host; v5ReasonText and refusesProtocolVersion work on bare codes. The ProtocolDerivation
// fixture fills a session, builds the general options and then applies the protocol version to
// them, so its tests see the result of both steps. The last test starts from XML and follows the
// loaded brokers to their URIs.
MqttBrokerInfo broker(const std::string& transport, int port, int wsPort, const std::string& wsPath)
{
    MqttBrokerInfo b;
    b.host = "mq.example";
    b.port = port;
    b.transport = transport;
    b.wsPort = wsPort;
    b.wsPath = wsPath;
    return b;
}

TEST(ServerUri, SchemeHostAndPortPerTransportAndTls)
{
    struct Row {
        const char* transport;
        int wsPort;
        const char* wsPath;
        bool tls;
        const char* uri;
    };
    // TLS changes only the scheme, tcp to ssl and ws to wss. A path without a leading slash gets
    // one, and an empty path adds nothing after the port.
    const Row rows[] = {
        { "", 0, "", false, "tcp://mq.example:1883" },
        { "", 0, "", true, "ssl://mq.example:1883" },
        // WsPort without Transport stays unused (a file may set it for other software).
        { "", 8080, "/mqtt", false, "tcp://mq.example:1883" },
        { "TCP", 8080, "/mqtt", true, "ssl://mq.example:1883" },
        // Transport WS without a WebSocket port: plain MQTT on Port.
        { "WS", 0, "/mqtt", false, "tcp://mq.example:1883" },
        { "WS", 8080, "/mqtt", false, "ws://mq.example:8080/mqtt" },
        { "WS", 443, "/mqtt", true, "wss://mq.example:443/mqtt" },
        { "WS", 8080, "ws/mqtt", false, "ws://mq.example:8080/ws/mqtt" },
        { "WS", 8080, "", true, "wss://mq.example:8080" },
        // Only the exact word asks for WebSockets; drvhost check warns about others.
        { "ws", 8080, "/mqtt", false, "tcp://mq.example:1883" },
    };
    for (const Row& r : rows) {
        const MqttBrokerInfo b = broker(r.transport, 1883, r.wsPort, r.wsPath);
        EXPECT_EQ(serverUri(b, r.tls), r.uri) << r.transport << " " << r.wsPort << " tls=" << r.tls;
        // rfind with position 0 is a starts-with test. It matches both ws and wss, so the expected
        // answer comes from the row's URI.
        EXPECT_EQ(brokerUsesWebSocket(b), std::string(r.uri).rfind("ws", 0) == 0) << r.uri;
    }
}

TEST(ReasonText, NamesTheCodeInHexAndTheLibrarysText)
{
    EXPECT_EQ(v5ReasonText(0x86), "reason 0x86 (Bad User Name or Password)");
    EXPECT_EQ(v5ReasonText(0x87), "reason 0x87 (Not authorized)");
    EXPECT_EQ(v5ReasonText(0x84), "reason 0x84 (Unsupported Protocol Version)");
    // The code is printed in lower case and, as 0x03 below shows, with at least two digits.
    EXPECT_EQ(v5ReasonText(0x8E), "reason 0x8e (Session taken over)");
    EXPECT_EQ(v5ReasonText(0x03), "reason 0x03 (unknown)");
    // A failure report without a response carries -1.
    EXPECT_EQ(v5ReasonText(-1).rfind("reason 0xff", 0), 0u);

    // Both protocols' codes for a refused version count: 1 is the MQTT 3.1.1 return code, 0x84 the
    // MQTT 5 reason.
    EXPECT_TRUE(refusesProtocolVersion(1));
    EXPECT_TRUE(refusesProtocolVersion(0x84));
    for (int other : { 0, 2, 4, 5, 0x80, 0x86, 0x87, -1 })
        EXPECT_FALSE(refusesProtocolVersion(other)) << other;
}

class ProtocolDerivation : public cfgtest::ConfigFixture
{
protected:
    MqttBrokerInfo broker_;
    ResolvedTls tls_;

    // Builds the options as the session thread does for one attempt.
    void build(ConnectOptionSet& set, ConnectPropertySet& props, int version, int cleanSession, int expiry)
    {
        // Writes straight into the global session table, with no XML load before it. Both fields
        // are set on each call, so nothing is left from an earlier one.
        MqttSessionInfo& s = g_sessions[0];
        s.cleanSession = cleanSession;
        s.sessionExpiryInterval = expiry;
        buildConnectOptions(set, s, broker_, tls_);
        // Set after the general options are built, so those still see the version of the previous
        // call. The new version takes effect only through applyProtocolVersion.
        broker_.protocolVersion = version;
        applyProtocolVersion(set.conn, props, s, attemptMqttVersion(broker_, false));
    }
};

TEST_F(ProtocolDerivation, VersionFourAsksForExactly311AndFallsBackOnlyWhenTold)
{
    broker_.protocolVersion = 4;
    EXPECT_EQ(attemptMqttVersion(broker_, false), MQTTVERSION_3_1_1);
    // The second argument asks for the fallback: version 4 then drops to 3.1, while version 5
    // stays at 5 either way.
    EXPECT_EQ(attemptMqttVersion(broker_, true), MQTTVERSION_3_1);
    // Any value but 5 is today's protocol; drvhost check flags it.
    broker_.protocolVersion = 3;
    EXPECT_EQ(attemptMqttVersion(broker_, false), MQTTVERSION_3_1_1);
    broker_.protocolVersion = 5;
    EXPECT_EQ(attemptMqttVersion(broker_, false), MQTTVERSION_5);
    EXPECT_EQ(attemptMqttVersion(broker_, true), MQTTVERSION_5);

    for (int clean : { 0, 1 }) {
        ConnectOptionSet set;
        ConnectPropertySet props;
        build(set, props, 4, clean, 30);
        EXPECT_EQ(set.conn.MQTTVersion, MQTTVERSION_3_1_1);
        EXPECT_EQ(set.conn.cleansession, clean);
        // The expiry of 30 passed to build() must leave no trace, since session expiry is an MQTT
        // 5 property.
        EXPECT_EQ(set.conn.connectProperties, nullptr);
        EXPECT_EQ(props.props.count, 0);
        EXPECT_NE(set.conn.onSuccess, nullptr);
        EXPECT_EQ(set.conn.onSuccess5, nullptr);
    }
}

TEST_F(ProtocolDerivation, VersionFiveCarriesCleanStartAndSessionExpiry)
{
    struct Row {
        int cleanSession;
        int expiry;
        int sentExpiry;
    };
    // The first row shows that a clean start does not suppress the expiry; the last shows that a
    // negative one is sent as 0.
    for (const Row& r : { Row { 1, 60, 60 }, Row { 0, 10, 10 }, Row { 0, 0, 0 }, Row { 0, -5, 0 } }) {
        ConnectOptionSet set;
        ConnectPropertySet props;
        build(set, props, 5, r.cleanSession, r.expiry);
        EXPECT_EQ(set.conn.MQTTVersion, MQTTVERSION_5);
        EXPECT_EQ(set.conn.cleanstart, r.cleanSession);
        EXPECT_EQ(set.conn.cleansession, 0) << "the library refuses a v5 connect with the 3.1.1 flag";
        // The options point into props instead of holding a copy, so props must live as long as
        // set is in use.
        ASSERT_EQ(set.conn.connectProperties, &props.props);
        // The property has to be present even where its value is 0, as in the last two rows.
        ASSERT_TRUE(MQTTProperties_hasProperty(&props.props, MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL));
        EXPECT_EQ(
            MQTTProperties_getNumericValue(&props.props, MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL), r.sentExpiry);
        // The two callback pairs exclude each other: version 5 fills only the ones ending in 5,
        // and version 4 leaves onSuccess5 null.
        EXPECT_EQ(set.conn.onSuccess, nullptr);
        EXPECT_EQ(set.conn.onFailure, nullptr);
        EXPECT_NE(set.conn.onSuccess5, nullptr);
        EXPECT_NE(set.conn.onFailure5, nullptr);
    }
}

TEST_F(ProtocolDerivation, LoaderReadsVersionAndTransportAndKeepsTodaysDefaults)
{
    loadXml(cfgtest::options("<BrokerList>"
                             "<Broker Name=\"plain\" Host=\"h\" WsPort=\"9001\"/>"
                             "<Broker Name=\"v5ws\" Host=\"h\" ProtocolVersion=\"5\" Transport=\"WS\" "
                             "WsPort=\"9001\" WsPath=\"/mqtt\"/>"
                             "</BrokerList>"));
    ASSERT_EQ(g_brokerCount.load(), 2);
    EXPECT_EQ(g_brokers[0].protocolVersion, 4);
    EXPECT_EQ(g_brokers[0].transport, "");
    // The document names no Port, so 1883 is the loader's default, and WsPort 9001 has no effect
    // without a Transport.
    EXPECT_EQ(serverUri(g_brokers[0], false), "tcp://h:1883");
    EXPECT_EQ(g_brokers[1].protocolVersion, 5);
    EXPECT_EQ(g_brokers[1].transport, "WS");
    EXPECT_EQ(serverUri(g_brokers[1], false), "ws://h:9001/mqtt");
}

} // namespace
