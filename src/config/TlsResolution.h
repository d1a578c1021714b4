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

// Why the certificate file at `path` cannot be used (the system's reason,
// or "not a regular file"), or empty when it can be read.
std::string certificateUnreadable(const std::string& path);

// Logs, at load, every certificate file that a session that runs with TLS
// on would use and cannot read, naming the file, the session and the
// broker: the client library reports such a file only as a failed connect.
void logUnreadableCertificates();
