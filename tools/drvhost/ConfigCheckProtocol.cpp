// The protocol version and transport of each broker, and the topics that
// only a subscribing session may use: the MQTT 5 settings a 3.1.1 broker
// ignores, a WebSocket transport that has no port, a shared subscription on
// a publishing session.
#include <tinyxml2.h>

#include "ConfigCheckModel.h"
#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"

namespace configcheck
{

namespace
{

bool isSharedSubscription(const std::string& topic) { return topic.rfind("$share/", 0) == 0; }

void checkBroker(const Sources& src, int i, Findings& f)
{
    const MqttBrokerInfo& b = g_brokers[i];
    const tinyxml2::XMLElement* el = src.brokers[i];
    if (b.transport == "WS" && b.wsPort <= 0)
        f.add(Level::Warning, el,
            cat("Transport 'WS' without a WsPort: the broker is reached over plain MQTT on port ", b.port));
}

// A share name is one topic level, followed by a filter of at least one.
void checkSharedTopic(const tinyxml2::XMLElement* el, const MqttSessionInfo& s, Findings& f)
{
    if (s.dir == SessionDirection::Publish) {
        f.add(Level::Error, el,
            cat("Topic ", quoted(s.topic),
                " is a shared subscription: only a subscribing session can use one, a broker refuses a publish "
                "to it"));
        return;
    }
    const size_t slash = s.topic.find('/', 7);
    if (slash == 7 || slash == std::string::npos || slash + 1 == s.topic.size()
        || s.topic.find_first_of("+#", 7) < slash)
        f.add(Level::Error, el,
            cat("Topic ", quoted(s.topic),
                " is no shared subscription: '$share/' needs a group name and a filter ($share/GROUP/FILTER)"));
}

void checkSession(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    const tinyxml2::XMLElement* el = src.sessions[i];
    if (isSharedSubscription(s.topic))
        checkSharedTopic(el, s, f);
    if (!sessionRuns(i) || el->Attribute("SessionExpiryInterval") == nullptr)
        return;
    for (int b : sessionBrokerChain(i)) {
        if (g_brokers[b].protocolVersion == 5)
            continue;
        f.add(Level::Warning, el,
            cat("SessionExpiryInterval is an MQTT 5 setting: broker ", quoted(g_brokers[b].name),
                " speaks 3.1.1 (no ProtocolVersion=\"5\"), where it only stands in for a KeepAlive of 0"));
        return;
    }
}

} // namespace

void checkProtocol(const Sources& sources, Findings& findings)
{
    for (int i = 0; i < brokerCount(); ++i)
        checkBroker(sources, i, findings);
    for (int i = 0; i < sessionCount(); ++i)
        checkSession(sources, i, findings);
}

} // namespace configcheck
