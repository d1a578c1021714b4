// What a session hands MQTTAsync_connect, from the configuration file to the
// option records, for the settings that decide how a connection behaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SessionFixture.h"
#include "common/ConfigBuilder.h"

namespace fakesession
{
namespace
{

// Starts one session per table row from generated configuration text, waits for its connect call
// to the fake client library and inspects the options recorded there. A row keeps broker and
// session attributes apart because some settings come from one level and some are overridden by
// the other. The row's check sees only the recorded call, so it covers the whole path from the XML
// to the client library.
struct OptionsCase {
    const char* name;
    std::string brokerAttributes;
    std::string sessionAttributes;
    std::string uriScheme; // "tcp" or "ssl"
    std::function<void(const fakemqtt::ConnectCall&)> check;
};

class ConnectOptions : public SessionFixture, public testing::WithParamInterface<OptionsCase>
{
};

TEST_P(ConnectOptions, ReachTheClientLibrary)
{
    const OptionsCase& c = GetParam();
    testcommon::ConfigBuilder config;
    config.broker("B", 1883, c.brokerAttributes);
    config.session("s", "SUB", "B", "t/in", c.sessionAttributes);
    config.tag("v", "s", "JSONPath=\"v\"");
    start(config.text());
    ClientRecord client;
    // The connect call is made by the session's thread, so the test waits for it; without a record
    // the checks below would have nothing to look at.
    ASSERT_TRUE(waitForConnectCall(0, client));
    // The scheme is the visible result of the TLS setting: "ssl" when it is in force for the
    // session, "tcp" otherwise.
    EXPECT_EQ(client.uri, c.uriScheme + "://127.0.0.1:1883");
    EXPECT_EQ(client.clientId, "s") << "without ClientId the session's name is the client id";
    // Must be fatal, because the next line indexes the first call.
    ASSERT_EQ(client.connects.size(), 1u);
    c.check(client.connects[0]);
}

// In the first two rows the session expiry of 45 is present both times: a broker KeepAlive of 7
// wins over it, and only 0 lets it through. The last row sets TLSEnable on both levels, and the
// session's 0 wins even though the broker also names a CA file.
const OptionsCase kOptionsCases[] = {
    { "KeepAliveFromTheBroker", "KeepAlive=\"7\"", "SessionExpiryInterval=\"45\"", "tcp",
        [](const fakemqtt::ConnectCall& o) { EXPECT_EQ(o.keepAliveInterval, 7); } },
    { "KeepAliveZeroFallsBackToTheSessionExpiryInterval", "KeepAlive=\"0\"", "SessionExpiryInterval=\"45\"", "tcp",
        [](const fakemqtt::ConnectCall& o) { EXPECT_EQ(o.keepAliveInterval, 45); } },
    { "RetryIntervalsFromTheReconnectInterval", "ReconnectInterval=\"3\"", "", "tcp",
        [](const fakemqtt::ConnectCall& o) {
            // The session thread makes every connection; the library never
            // reconnects a client by itself.
            EXPECT_EQ(o.automaticReconnect, 0);
            EXPECT_EQ(o.minRetryInterval, 3);
            // The upper limit is eight times the lower one: 3 gives 24.
            EXPECT_EQ(o.maxRetryInterval, 24);
        } },
    { "ReconnectIntervalZeroRetriesFromOneSecond", "ReconnectInterval=\"0\"", "", "tcp",
        [](const fakemqtt::ConnectCall& o) {
            // An interval of 0 is raised to 1 before the factor of eight applies, which gives the
            // range 1 to 8.
            EXPECT_EQ(o.minRetryInterval, 1);
            EXPECT_EQ(o.maxRetryInterval, 8);
        } },
    { "CleanSessionAsConfigured", "", "CleanSession=\"0\"", "tcp",
        [](const fakemqtt::ConnectCall& o) { EXPECT_EQ(o.cleansession, 0); } },
    { "WillWithItsTopic", "",
        "LastWillTopic=\"w/gone\" LastWillPayload=\"offline\" LastWillQos=\"1\" LastWillRetain=\"1\"", "tcp",
        [](const fakemqtt::ConnectCall& o) {
            // A failed ASSERT leaves only this lambda, which is enough to skip the will fields
            // when there is no will.
            ASSERT_TRUE(o.hasWill);
            EXPECT_EQ(o.willTopic, "w/gone");
            EXPECT_EQ(o.willMessage, "offline");
            EXPECT_EQ(o.willQos, 1);
            EXPECT_EQ(o.willRetained, 1);
        } },
    { "NoWillWithoutATopic", "", "LastWillPayload=\"offline\"", "tcp",
        [](const fakemqtt::ConnectCall& o) { EXPECT_FALSE(o.hasWill); } },
    { "UserAndPassword", "", "Username=\"operator\" Password=\"s3cret\"", "tcp",
        [](const fakemqtt::ConnectCall& o) {
            // The flags record whether a pointer was passed at all, which the strings alone cannot
            // tell from empty text.
            EXPECT_TRUE(o.hasUsername);
            EXPECT_EQ(o.username, "operator");
            EXPECT_TRUE(o.hasPassword);
            EXPECT_EQ(o.password, "s3cret");
        } },
    { "NoCredentialsAreNullNotEmpty", "", "", "tcp",
        [](const fakemqtt::ConnectCall& o) {
            EXPECT_FALSE(o.hasUsername);
            EXPECT_FALSE(o.hasPassword);
            EXPECT_FALSE(o.hasSsl);
        } },
    { "TlsVerifiesAgainstTheCaFile",
        "TLSEnable=\"1\" CaCert=\"/certs/ca.pem\" ClientCert=\"/certs/c.pem\" ClientKey=\"/certs/c.key\"", "", "ssl",
        [](const fakemqtt::ConnectCall& o) {
            ASSERT_TRUE(o.hasSsl);
            EXPECT_EQ(o.trustStore, "/certs/ca.pem");
            EXPECT_EQ(o.keyStore, "/certs/c.pem");
            EXPECT_EQ(o.privateKey, "/certs/c.key");
            EXPECT_EQ(o.enableServerCertAuth, 1);
            // In the Paho library `verify` covers the host name check, while enableServerCertAuth
            // covers the certificate chain, so both have to be on.
            EXPECT_EQ(o.verify, 1);
        } },
    { "TlsWithoutACaFileStillVerifies", "TLSEnable=\"1\"", "", "ssl",
        [](const fakemqtt::ConnectCall& o) {
            ASSERT_TRUE(o.hasSsl);
            EXPECT_FALSE(o.hasTrustStore) << "the system's default trust store serves";
            EXPECT_EQ(o.enableServerCertAuth, 1);
            EXPECT_EQ(o.verify, 1);
        } },
    { "SessionTurnsTlsOffOverTheBroker", "TLSEnable=\"1\" CaCert=\"/certs/ca.pem\"", "TLSEnable=\"0\"", "tcp",
        [](const fakemqtt::ConnectCall& o) { EXPECT_FALSE(o.hasSsl); } },
};

// Uses the row's name as the test name suffix in place of a running number. GoogleTest requires
// these names to be unique and made of letters, digits and underscores, which binds each new row.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectOptions, testing::ValuesIn(kOptionsCases),
    [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

} // namespace
} // namespace fakesession
