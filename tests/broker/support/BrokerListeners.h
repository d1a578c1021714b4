// Further listeners and an ACL file for a MosquittoBroker, as lines of its
// BrokerOptions::extraConfig. The broker's own listener (options.port) stays
// the first; each call here adds one on a free 127.0.0.1 port of its own.
// Only the creating test thread uses these.
#pragma once

#include "support/MosquittoBroker.h"
#include "support/Process.h"
#include "support/TestCerts.h"

#include <string>

namespace brokertest
{

// A plain MQTT listener speaking TLS with the given server certificate.
// Returns its port.
int addTlsListener(BrokerOptions& options, const CertFiles& server);

// A WebSocket listener (mosquitto's `protocol websockets`), secure when a
// server certificate is given. Returns its port.
int addWebSocketListener(BrokerOptions& options, const CertFiles* server = nullptr);

// Writes `rules` (mosquitto's acl_file syntax, e.g. "user u\ntopic readwrite
// data/#\n") into `dir` and points the broker at it. The folder must outlive
// the broker.
void addAclFile(BrokerOptions& options, const TempDir& dir, const std::string& rules);

// Mosquitto's dynamic-security plugin with one account, whose role may
// subscribe to everything except `deniedFilter`: the broker refuses such a
// subscription in its SUBACK (MQTT 5 reason 0x87), which a plain acl_file
// never does (it grants the subscription and filters the messages). The
// plugin's file lives in `dir`, which must outlive the broker.
void addDynamicSecurity(BrokerOptions& options, const TempDir& dir, const std::string& user,
    const std::string& password, const std::string& deniedFilter);

} // namespace brokertest
