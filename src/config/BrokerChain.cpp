/*
 * Answers two questions from the loaded tables: whether a session can run, and which brokers it
 * may try.
 */
#include "BrokerChain.h"

#include "MqttGlobals.h"

SessionIdle sessionIdleReason(const MqttSessionInfo& s)
{
    if (s.enable == 0)
        return SessionIdle::Disabled;
    // This must come before g_brokers is indexed, since a negative index would read in front of
    // the table.
    if (s.brokerIndex < 0)
        return SessionIdle::NoBroker;
    if (g_brokers[s.brokerIndex].enable == 0)
        return SessionIdle::BrokerDisabled;
    return SessionIdle::Runs;
}

std::vector<int> sessionBrokerChain(int sessionIndex)
{
    std::vector<int> chain;
    const int primary = g_sessions[sessionIndex].brokerIndex;
    if (primary < 0)
        return chain;
    chain.push_back(primary);
    const std::string& primaryName = g_brokers[primary].name;
    const int n = brokerCount();
    for (int i = 0; i < n; ++i) {
        const MqttBrokerInfo& b = g_brokers[i];
        if (b.enable != 0 && b.role == "SECONDARY" && b.failoverOf == primaryName)
            chain.push_back(i);
    }
    return chain;
}
