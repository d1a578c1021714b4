// The ordered list of brokers a session may use.
#pragma once

#include <vector>

#include "MqttRecords.h"

// Whether a start of the driver runs a thread for the session, and if not,
// why: the first that applies of its own Enable=0, a Broker that names no
// broker, and a primary broker with Enable=0.
enum class SessionIdle { Runs, Disabled, NoBroker, BrokerDisabled };
SessionIdle sessionIdleReason(const MqttSessionInfo& s);
inline bool sessionRuns(const MqttSessionInfo& s) { return sessionIdleReason(s) == SessionIdle::Runs; }

// The session's primary broker first (whatever its role or enable flag), then
// every enabled broker whose role is "SECONDARY" and whose failoverOf names the
// primary, in table order. Empty when the session has no known primary.
std::vector<int> sessionBrokerChain(int sessionIndex);
