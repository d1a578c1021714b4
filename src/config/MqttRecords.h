// Configuration and run-time records of brokers, sessions and tags.
//
// Brokers, sessions and tags live in fixed-capacity global tables
// (MqttGlobals.h) and refer to one another by table position only.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IDDriver.h"
#include "SessionCounters.h"
#include "ThreadSafety.h"

constexpr int kMaxBrokers = 50;
constexpr int kMaxSessions = 200;
constexpr int kMaxTags = 5000;

constexpr int kTagNameCapacity = 64;
constexpr int kTagJsonPathCapacity = 96;
constexpr int kTagSessionCapacity = 64;

// Values of the <Defaults> element; the defaults of the like-named broker and
// session attributes.
// Significant digits of the numbers in an outbound payload: "%.6g" unless a
// session's Precision asks for others, up to the 17 that give every double
// back exactly.
constexpr int kDefaultPrecision = 6;
constexpr int kMaxPrecision = 17;
// Store and forward (docs/store-and-forward.md); a session's own and the
// defaults'. Loader-written, read without a lock.
struct MqttOfflineSettings {
    int bufferSize = 0; // OfflineBufferSize: the most payloads buffered; 0 or less: none
    std::string spoolDir; // OfflineSpoolDir: folder of the session's spool; empty: memory
    std::string timestampKey; // TimestampKey: JSON key of the sample time; empty: none
};

struct MqttDefaults {
    int qos = 1;
    int retain = 0;
    int cleanSession = 1;
    int sessionExpiryInterval = 60;
    int keepAlive = 60;
    int reconnectInterval = 5;
    int offlineBuffer = 1;
    int maxQueueSize = 1000;
    int orderedDelivery = 1;
    std::string payloadType = "JSON";
    int publishMode = 1;
    int publishInterval = 5;
    int precision = kDefaultPrecision;
    MqttOfflineSettings offline;
};

struct MqttBrokerInfo {
    std::string name;
    std::string role;
    std::string failoverOf;
    std::string host;
    int port = 1883;
    int wsPort = 0;
    std::string wsPath;
    int tlsEnable = 0;
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    std::string clientKeyPassword; // a secret: never logged
    int keepAlive = 60;
    int reconnectInterval = 5;
    int enable = 1;
    int protocolVersion = 4; // 4: MQTT 3.1.1; 5: MQTT 5 (ConnectOptionsV5.h)
    std::string transport; // "WS": WebSockets on wsPort (ServerUri.h); otherwise plain MQTT on port
};

// What a session does, resolved by the loader from its Direction word.
enum class SessionDirection { Publish, Subscribe, Other };
// How a session's payloads are read and written, from its PayloadType word.
enum class PayloadKind { Json, Binary, Raw, Sparkplug, Other };

// The Sparkplug B identity of a publishing SPARKPLUG session
// (docs/sparkplug.md). Configuration, like the rest of the record.
struct SparkplugSessionConfig {
    std::string groupId;
    std::string edgeNodeId;
    std::string primaryHostId; // empty: no primary host
};

struct MqttSessionInfo {
    // Configuration: written by the loader before any session thread runs,
    // read without a lock afterwards.
    std::string name;
    std::string topic;
    std::string direction; // the word as written, for logs and check; code acts on `dir`
    std::string broker;
    std::string clientId;
    std::string username;
    std::string password;
    int qos = 1;
    int retain = 0;
    std::string payloadType = "JSON"; // as written; code acts on `payload`
    int cleanSession = 1;
    int sessionExpiryInterval = 60;
    std::string lastWillTopic;
    std::string lastWillPayload;
    int lastWillQos = 0;
    int lastWillRetain = 0;
    int offlineBuffer = 1;
    int maxQueueSize = 1000;
    int maxPayloadSize = 0; // bytes a message may have to be decoded; 0 or less: no bound
    int orderedDelivery = 1;
    int tlsEnable = -1;
    std::string caCert;
    std::string clientCert;
    std::string clientKey;
    std::string clientKeyPassword; // a secret: never logged
    int enable = 1;
    int publishMode = 1;
    int publishInterval = 5;
    int precision = kDefaultPrecision; // significant digits of published numbers, 1..kMaxPrecision
    // The two words above as the driver acts on them (resolveSessionWords).
    SessionDirection dir = SessionDirection::Other;
    PayloadKind payload = PayloadKind::Json;
    SparkplugSessionConfig sparkplug;
    MqttOfflineSettings offline;

    // Run-time state.
    int index = -1; // own table position; set by the loader
    int brokerIndex = -1; // primary broker position or -1; set by the loader
    // The attempt's client handle. Written by the session thread under
    // clientMutex only; read under clientMutex by publishing and without it by
    // the connect-success callback (hence atomic).
    std::atomic<MQTTAsync> client { nullptr };
    std::atomic<bool> connected { false }; // session thread and client callbacks
    // Set by connectionLost (a library thread) once the current client's
    // connection is lost; cleared by the session thread when it installs a
    // new client. A client whose connection was lost is on its way out: the
    // library may still report it connected again by itself, and that report
    // must neither hide the loss from the session thread nor count.
    std::atomic<bool> clientLost { false };
    // Whether the attempt in progress speaks TLS: set by the session thread
    // before it connects, read by the failure callback for its reason line.
    std::atomic<bool> attemptUsesTls { false };
    int64_t lastPublishMs = 0; // written under clientMutex
    Mutex clientMutex; // guards client and a publish in progress
    std::atomic<uint64_t> publishCount { 0 };
    std::atomic<uint64_t> subscribeCount { 0 };
    std::atomic<uint64_t> receiveCount { 0 };
    std::atomic<uint64_t> lostCount { 0 };
    // Connections the library reported (callbacks). The session thread
    // compares it across its connect wait, so a connection that was made and
    // lost again between two of its checks is still seen as made.
    std::atomic<uint64_t> connectCount { 0 };
    // The rest of what the session has done (SessionCounters.h).
    SessionCounters counters;
    // The MQTTVERSION_ of the attempt in progress: written by the session
    // thread before it connects, read by the client callbacks and publishing.
    std::atomic<int> mqttVersion { 0 };
    // Set by a connect-failure callback when the broker refused the protocol
    // version itself; cleared by the session thread before each attempt.
    std::atomic<bool> versionRefused { false };
};

// Whether the session keeps what it cannot publish: it publishes JSON or
// RAW, OfflineBuffer is not 0 and it has a bound. A Sparkplug node does not
// buffer: a replayed NDATA would carry sequence numbers of a connection that
// is gone, and the birth of the next connection carries every current value.
inline bool sessionBuffers(const MqttSessionInfo& s)
{
    return s.dir == SessionDirection::Publish && s.payload != PayloadKind::Sparkplug && s.offlineBuffer != 0
        && s.offline.bufferSize > 0;
}

// One tag. A plain record that owns no memory. The value fields `data` and
// `lastValue` are read and written by host threads, session threads and the
// client library's threads without a common lock, so they are only ever
// touched through the whole-field atomic accessors of TagValue.h; everything
// before `data` is written by the loader alone.
struct MqttTagInfo {
    char name[kTagNameCapacity];
    char jsonPath[kTagJsonPathCapacity];
    int byteOffset;
    int length;
    int type;
    double initValue;
    char session[kTagSessionCapacity];
    int sessionIndex;
    ExternTagData data;
    double lastValue;
};
