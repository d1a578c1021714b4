/*
 * Builds the URI from the broker record; the scheme follows two independent choices, WebSocket or
 * not and TLS or not.
 */
#include "ServerUri.h"

bool brokerUsesWebSocket(const MqttBrokerInfo& broker) { return broker.transport == "WS" && broker.wsPort > 0; }

std::string serverUri(const MqttBrokerInfo& broker, bool useTls)
{
    if (!brokerUsesWebSocket(broker))
        return std::string(useTls ? "ssl" : "tcp") + "://" + broker.host + ":" + std::to_string(broker.port);
    std::string uri = std::string(useTls ? "wss" : "ws") + "://" + broker.host + ":" + std::to_string(broker.wsPort);
    if (broker.wsPath.empty())
        return uri;
    // "mqtt" and "/mqtt" give the same URI.
    if (broker.wsPath.front() != '/')
        uri += '/';
    return uri + broker.wsPath;
}
