// The connect, will and SSL options of one connection attempt.
#pragma once

#include <MQTTAsync.h>

#include <string>

#include "config/MqttRecords.h"
#include "config/TlsResolution.h"

// The three option records of an attempt, started from the library's
// initial values. The text fields point into the session record and the
// attempt's ResolvedTls, which must outlive MQTTAsync_connect; the records
// point at each other, so the set is built in place and never copied.
struct ConnectOptionSet {
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    // The status will's topic and text, when the session carries the status
    // topic; `will` points into them.
    std::string statusWillTopic;
    std::string statusWillPayload;

    ConnectOptionSet() = default;
    ConnectOptionSet(const ConnectOptionSet&) = delete;
    ConnectOptionSet& operator=(const ConnectOptionSet&) = delete;
};

void buildConnectOptions(
    ConnectOptionSet& set, MqttSessionInfo& session, const MqttBrokerInfo& broker, const ResolvedTls& tls);
