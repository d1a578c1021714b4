// The one send of every outbound message, against the client library
// itself: a client that is not connected refuses quietly, whatever the
// session's own flag still says.
#include <gtest/gtest.h>

#include <MQTTAsync.h>

#include <string>

#include "ConfigFixture.h"
#include "config/MqttGlobals.h"
#include "session/SessionSend.h"

namespace
{

class SessionSendTest : public cfgtest::ConfigFixture
{
};

// The connection has just ended: the library knows, the session's flag is
// not cleared yet. Such a send is a refusal, counted, and no warning.
TEST_F(SessionSendTest, AClientThatIsNotConnectedRefusesQuietly)
{
    loadXml("<Options><BrokerList/><SessionList><Session Name=\"p\" Direction=\"PUB\"/></SessionList>"
            "<Tags><Tag Session=\"p\" JSONPath=\"v\"/></Tags></Options>");
    MqttSessionInfo& s = g_sessions[0];
    MQTTAsync client = nullptr;
    ASSERT_EQ(MQTTAsync_create(&client, "tcp://127.0.0.1:1", "send-test", MQTTCLIENT_PERSISTENCE_NONE, nullptr),
        MQTTASYNC_SUCCESS);
    s.client.store(client);
    s.connected.store(true);
    bool sent = true;
    const std::string err = testsupport::captureStderr([&] {
        MutexLock lock(s.clientMutex);
        sent = sendSessionMessageLocked(s, "t/out", "{\"v\":1}", 1, 0);
    });
    EXPECT_FALSE(sent);
    EXPECT_EQ(s.counters.publishRefusals.load(), 1u);
    EXPECT_EQ(s.counters.bytesOut.load(), 0u);
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    s.connected.store(false);
    s.client.store(nullptr);
    MQTTAsync_destroy(&client);
}

} // namespace
