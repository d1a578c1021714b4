/*
 * Merges a session's TLS settings with those of a broker and warns about certificate files that
 * cannot be read. logUnreadableCertificates walks the broker chain of each session that runs,
 * resolves each pair through resolveTls and tests the resulting paths with certificateUnreadable.
 * It reads the global session and broker tables, so they must be filled first.
 */
#include "TlsResolution.h"

#include <set>

#include "BrokerChain.h"
#include "MqttGlobals.h"
#include "RegularFile.h"

// Returns a reference to one of its arguments, so neither may be a temporary that ends before the
// result is copied.
static const std::string& ownOrBroker(const std::string& own, const std::string& broker)
{
    return own.empty() ? broker : own;
}

ResolvedTls resolveTls(const MqttSessionInfo& session, const MqttBrokerInfo& broker)
{
    ResolvedTls tls;
    // An inheriting session's own paths are ignored here, even when they are set.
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

// Empty means readable; otherwise the reason filled in by regularFileReadable.
std::string certificateUnreadable(const std::string& path)
{
    std::string why;
    return regularFileReadable(path, why) ? std::string() : why;
}

void logUnreadableCertificates()
{
    const int sessions = sessionCount();
    for (int i = 0; i < sessions; ++i) {
        const MqttSessionInfo& s = g_sessions[i];
        if (!sessionRuns(i))
            continue;
        std::set<std::string> told; // a file reached through several brokers is named once
        for (int b : sessionBrokerChain(i)) {
            const ResolvedTls tls = resolveTls(s, g_brokers[b]);
            if (!tls.useTls)
                continue;
            for (const auto& [attr, path] : { std::pair<const char*, const std::string&> { "CaCert", tls.caCert },
                     { "ClientCert", tls.clientCert }, { "ClientKey", tls.clientKey } }) {
                // The path is recorded before it is tested, so a file that serves as both
                // ClientCert and ClientKey is tested once, as ClientCert.
                if (path.empty() || !told.insert(path).second)
                    continue;
                const std::string why = certificateUnreadable(path);
                if (!why.empty())
                    gLogger.warn("[Session %s] %s '%s' cannot be read (%s): TLS connections to broker '%s' fail",
                        s.name.c_str(), attr, path.c_str(), why.c_str(), g_brokers[b].name.c_str());
            }
        }
    }
}
