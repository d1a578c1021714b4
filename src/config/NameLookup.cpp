/*
 * Scans the first brokerCount() or sessionCount() records in order, so a lookup takes linear time
 * and an empty table gives -1.
 */
#include "NameLookup.h"

#include "MqttGlobals.h"

int findBrokerIndex(const std::string& name)
{
    const int n = brokerCount();
    for (int i = 0; i < n; ++i)
        if (g_brokers[i].name == name)
            return i;
    return -1;
}

int findSessionIndex(const std::string& name)
{
    const int n = sessionCount();
    for (int i = 0; i < n; ++i)
        if (g_sessions[i].name == name)
            return i;
    return -1;
}
