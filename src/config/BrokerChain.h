// The ordered list of brokers a session may use.
#pragma once

#include <vector>

// The session's primary broker first (whatever its role or enable flag), then
// every enabled broker whose role is "SECONDARY" and whose failoverOf names the
// primary, in table order. Empty when the session has no known primary.
std::vector<int> sessionBrokerChain(int sessionIndex);

// Whether the driver starts a thread for the session: it is enabled and its
// primary broker exists and is enabled.
bool sessionRuns(int sessionIndex);
