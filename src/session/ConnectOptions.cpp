#include "ConnectOptions.h"

#include "SessionCallbacks.h"

static const char* textOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

static void buildWill(MQTTAsync_willOptions& will, const MqttSessionInfo& s)
{
    will.topicName = s.lastWillTopic.c_str();
    will.message = s.lastWillPayload.c_str();
    will.qos = s.lastWillQos;
    will.retained = s.lastWillRetain;
}

// A TLS session always verifies its peer: the configured CA file is the
// trust store, without one the system's default trust store serves, and the
// broker's host name must match its certificate.
static void buildSsl(MQTTAsync_SSLOptions& ssl, const ResolvedTls& tls, MqttSessionInfo& session)
{
    ssl.trustStore = textOrNull(tls.caCert);
    ssl.keyStore = textOrNull(tls.clientCert);
    ssl.privateKey = textOrNull(tls.clientKey);
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.ssl_error_cb = onTlsError;
    ssl.ssl_error_context = &session;
}

void buildConnectOptions(ConnectOptionSet& set, MqttSessionInfo& session, const MqttBrokerInfo& broker,
                         const ResolvedTls& tls)
{
    MQTTAsync_connectOptions& c = set.conn;
    c.keepAliveInterval = broker.keepAlive >= 1 ? broker.keepAlive : session.sessionExpiryInterval;
    c.cleansession = session.cleanSession;
    c.username = textOrNull(session.username);
    c.password = textOrNull(session.password);
    c.onSuccess = onConnectSuccess;
    c.onFailure = onConnectFailure;
    c.context = &session;
    c.automaticReconnect = 1;
    c.minRetryInterval = broker.reconnectInterval >= 1 ? broker.reconnectInterval : 1;
    c.maxRetryInterval = 8 * c.minRetryInterval;
    c.will = nullptr;
    if (!session.lastWillTopic.empty()) {
        buildWill(set.will, session);
        c.will = &set.will;
    }
    c.ssl = nullptr;
    if (tls.useTls) {
        buildSsl(set.ssl, tls, session);
        c.ssl = &set.ssl;
    }
}
