// A link-time stand-in for the client library: FakeMqttAsync.cpp defines
// every MQTTAsync_* function the driver's core calls (`nm -u` on the core),
// and a test binary that links it before the core gets these instead of the
// library's. Nothing touches the network; every call is recorded, and the
// test plays the library's part by firing the callbacks the driver handed
// over (connect success or failure, connection lost, message arrived).
//
// Threads: the driver calls in from its session and host threads, the test
// fires from its own; one mutex guards the records, and no callback runs
// while it is held (a callback may call back in, as the driver's
// subscribe-on-connect does).
#pragma once

#include <MQTTAsync.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fakemqtt
{

using Clock = std::chrono::steady_clock;

// What MQTTAsync_connect was given, copied out of the option records (they
// live on the caller's stack).
struct ConnectCall {
    int keepAliveInterval = 0;
    int cleansession = 0;
    int automaticReconnect = 0;
    int minRetryInterval = 0;
    int maxRetryInterval = 0;
    bool hasUsername = false;
    std::string username;
    bool hasPassword = false;
    std::string password;
    bool hasWill = false;
    std::string willTopic;
    std::string willMessage;
    int willQos = 0;
    int willRetained = 0;
    bool hasSsl = false;
    bool hasTrustStore = false;
    std::string trustStore;
    std::string keyStore;
    std::string privateKey;
    int enableServerCertAuth = 0;
    int verify = 0;
};

struct SendCall {
    std::string topic;
    std::string payload;
    int qos = 0;
    int retained = 0;
    Clock::time_point at;
};

// One handle made by MQTTAsync_create.
struct ClientRecord {
    int id = 0; // 1, 2, ... in creation order
    std::string uri;
    std::string clientId;
    Clock::time_point createdAt;
    bool destroyed = false;
    bool connected = false; // what MQTTAsync_isConnected answers
    int disconnects = 0;
    Clock::time_point destroyedAt;
    std::vector<ConnectCall> connects;
    std::vector<std::string> subscriptions; // "topic qos"
    std::vector<SendCall> sends;
};

// Forgets every record (clients made earlier stay valid handles but are no
// longer reported). Call with no driver running.
void reset();

// Copies of the records, oldest client first.
std::vector<ClientRecord> clients();

// Polls the records every millisecond until `done` holds or `timeout`
// passes; true when it held.
bool waitFor(const std::function<bool(const std::vector<ClientRecord>&)>& done, std::chrono::milliseconds timeout);

// The library's reports, each for client `id` and its latest connect call.
// False when there is no such client or it has no callback of that kind.
bool fireConnectSuccess(int id);
bool fireConnectFailure(int id, int code);
bool fireConnectionLost(int id, const char* cause);
bool fireMessage(int id, const std::string& topic, const std::string& payload);

} // namespace fakemqtt
