#include "TlsResolution.h"

static const std::string& ownOrBroker(const std::string& own, const std::string& broker)
{
    return own.empty() ? broker : own;
}

ResolvedTls resolveTls(const MqttSessionInfo& session, const MqttBrokerInfo& broker)
{
    ResolvedTls tls;
    if (session.tlsEnable < 0) {
        tls.useTls = broker.tlsEnable != 0;
        tls.caCert = broker.caCert;
        tls.clientCert = broker.clientCert;
        tls.clientKey = broker.clientKey;
        tls.clientKeyPassword = broker.clientKeyPassword;
        return tls;
    }
    tls.useTls = session.tlsEnable != 0;
    tls.caCert = ownOrBroker(session.caCert, broker.caCert);
    tls.clientCert = ownOrBroker(session.clientCert, broker.clientCert);
    tls.clientKey = ownOrBroker(session.clientKey, broker.clientKey);
    tls.clientKeyPassword = ownOrBroker(session.clientKeyPassword, broker.clientKeyPassword);
    return tls;
}
