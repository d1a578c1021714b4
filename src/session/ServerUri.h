// The server URI of one connection attempt.
#pragma once

#include <string>

#include "config/MqttRecords.h"

// True when the broker asks for WebSockets (`Transport="WS"`) and names a
// WebSocket port; without a port the broker is reached over plain MQTT as
// if the attribute were absent.
bool brokerUsesWebSocket(const MqttBrokerInfo& broker);

// "tcp://host:Port" or "ssl://host:Port"; over WebSockets
// "ws://host:WsPort/WsPath" or "wss://host:WsPort/WsPath". An empty WsPath
// leaves the path to the client library (its "/mqtt"); a WsPath without a
// leading slash gets one.
std::string serverUri(const MqttBrokerInfo& broker, bool useTls);
