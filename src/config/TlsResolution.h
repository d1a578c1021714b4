// A session's effective TLS settings on one broker.
#pragma once

#include <string>

#include "MqttRecords.h"

struct ResolvedTls {
    bool useTls = false;
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    std::string clientKeyPassword; // a secret: never logged
};

// A negative session tlsEnable inherits the broker's flag and paths; 0 or more
// decides TLS itself and overrides the broker's paths one by one where set.
// ClientKeyPassword follows the same rule as the paths.
ResolvedTls resolveTls(const MqttSessionInfo& session, const MqttBrokerInfo& broker);
