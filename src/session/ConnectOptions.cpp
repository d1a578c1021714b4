#include "ConnectOptions.h"

#include <algorithm>

#include "SessionCallbacks.h"
#include "SparkplugSession.h"
#include "StatusTopic.h"
#include "config/ConfigLimits.h"

// The library's retry wait doubles from the minimum up to 8 times it and is
// counted in milliseconds in an int; 65535 s keeps 8 * 1000 times it inside.
constexpr int kMaxRetrySeconds = 65535;

// The keep-alive the session sends: the broker's, else the session expiry
// interval, inside the 16 bits MQTT carries (the loader refuses a broker
// KeepAlive above that; the fallback is clamped here, a negative one to 0,
// no keep-alive, rather than wrapping to 65535).
static int keepAliveSeconds(const MqttSessionInfo& session, const MqttBrokerInfo& broker)
{
    const int seconds = broker.keepAlive >= 1 ? broker.keepAlive : session.sessionExpiryInterval;
    return std::clamp(seconds, 0, kMaxKeepAliveSeconds);
}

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
    // Always a pass phrase, empty when none is configured: with none at all
    // the TLS library asks for one on the host's terminal from its own
    // thread, which then waits for ever. A wrong or empty one makes loading
    // an encrypted key fail, and with it the attempt.
    ssl.privateKeyPassword = tls.clientKeyPassword.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.ssl_error_cb = onTlsError;
    ssl.ssl_error_context = &session;
}

void buildConnectOptions(
    ConnectOptionSet& set, MqttSessionInfo& session, const MqttBrokerInfo& broker, const ResolvedTls& tls)
{
    MQTTAsync_connectOptions& c = set.conn;
    c.keepAliveInterval = keepAliveSeconds(session, broker);
    c.cleansession = session.cleanSession;
    c.username = textOrNull(session.username);
    c.password = textOrNull(session.password);
    c.onSuccess = onConnectSuccess;
    c.onFailure = onConnectFailure;
    c.context = &session;
    // The session thread makes every connection itself, each with a client
    // of its own: a client the library connected again by itself would
    // resend what it still holds in flight, and the library frees the topic
    // of a message whose first write failed while keeping the message for
    // that resend (a use-after-free on its threads; docs/reliability.md).
    c.automaticReconnect = 0;
    c.minRetryInterval = std::clamp(broker.reconnectInterval, 1, kMaxRetrySeconds);
    c.maxRetryInterval = 8 * c.minRetryInterval;
    c.will = nullptr;
    if (carriesStatus(session.index)) {
        // A connection has one will; the status topic's "offline" takes it.
        statusWill(set.statusWillTopic, set.statusWillPayload);
        set.will.topicName = set.statusWillTopic.c_str();
        set.will.message = set.statusWillPayload.c_str();
        set.will.qos = 1;
        set.will.retained = 1;
        c.will = &set.will;
    } else if (!session.lastWillTopic.empty()) {
        buildWill(set.will, session);
        c.will = &set.will;
    }
    if (isSparkplugSession(session)) {
        // The standard's session: clean, the NDEATH as the will, and no
        // reconnect by the library, which would reuse this will after the
        // next connection's birth has moved bdSeq on.
        c.cleansession = 1;
        c.automaticReconnect = 0;
        sparkplugPrepareAttempt(session.index, set.will);
        c.will = &set.will;
    }
    c.ssl = nullptr;
    if (tls.useTls) {
        buildSsl(set.ssl, tls, session);
        c.ssl = &set.ssl;
    }
}
