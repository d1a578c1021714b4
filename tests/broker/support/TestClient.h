// A small MQTT client that tests use to watch and feed a broker.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brokertest
{

struct ReceivedMessage {
    std::string topic;
    std::string payload; // the exact bytes, NUL bytes included
    int qos = 0;
    bool retained = false;
    bool duplicate = false;
};

struct ClientOptions {
    std::string user; // empty: no user name is sent
    std::string password; // empty: no password is sent
    bool cleanSession = true;
    int keepAliveSeconds = 20;
    std::chrono::seconds connectTimeout { 5 };

    // Used for "ssl://" server URIs only.
    std::string caFile; // trusted CA; empty: the system's default trust store
    bool verifyServer = true; // check the broker's certificate chain and host name
    std::string certFile; // client certificate (may hold the key as well)
    std::string keyFile; // client key, when not inside certFile
};

// One MQTT connection of the asynchronous Paho client. Every call waits for
// the broker's answer within a bound and reports it as true/false, with the
// details in lastError()/lastCode(). Messages of subscriptions are collected
// in arrival order. Public calls come from one test thread; Paho's threads
// run the callbacks, which only touch the fields guarded by mutex_.
class TestClient
{
public:
    TestClient();
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Replaces any earlier connection of this object. Collected messages stay.
    // A persistent session (cleanSession false) connecting again to the same
    // broker under the same client id keeps its handle: the library delivers
    // a QoS 2 message on the broker's PUBREL, and only the handle that sent
    // the PUBREC still holds the message that PUBREL releases.
    bool connect(const std::string& uri, const std::string& clientId, const ClientOptions& options = {});
    bool subscribe(const std::string& topic, int qos);
    bool unsubscribe(const std::string& topic);
    bool publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);
    bool disconnect();
    bool isConnected() const;

    // Waits until at least n messages are collected or the timeout passes,
    // then returns all collected messages (possibly fewer than n).
    std::vector<ReceivedMessage> waitForMessages(std::size_t n, std::chrono::milliseconds timeout);
    // The first collected message on exactly this topic, waiting up to timeout.
    std::optional<ReceivedMessage> waitForTopic(const std::string& topic, std::chrono::milliseconds timeout);
    std::vector<ReceivedMessage> messages() const;
    void clear();

    // Waits until the connection made by the last successful connect() is
    // dropped by the broker or the network (disconnect() does not count).
    bool waitForConnectionLost(std::chrono::milliseconds timeout);
    // Connections lost over the object's life.
    int connectionLostCount() const;

    // Paho's return code or the broker's reason of the last failed call
    // (0 when the last call succeeded), and a readable description.
    int lastCode() const { return lastCode_; }
    const std::string& lastError() const { return lastError_; }

private:
    // The outcome of one asynchronous call; written on a Paho thread under
    // owner->mutex_, read by the test thread under the same lock. Kept alive
    // until the handle is destroyed, so late callbacks never see freed memory.
    struct Pending {
        TestClient* owner = nullptr;
        bool done = false;
        bool ok = false;
        int code = 0;
        int grantedQos = 0;
        std::string message;
    };

    Pending* newPending();
    bool await(Pending* pending, std::chrono::milliseconds timeout, const std::string& what);
    bool fail(int code, const std::string& what);
    void destroyHandle();
    bool createHandle(const std::string& uri, const std::string& clientId);
    MQTTAsync_SSLOptions sslOptions(const ClientOptions& options);

    // Paho's threads call these; each takes mutex_ only for its own update.
    static void onSuccess(void* context, MQTTAsync_successData* response);
    static void onFailure(void* context, MQTTAsync_failureData* response);
    static int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message);
    static void onConnectionLost(void* context, char* cause);
    static int onSslError(const char* text, size_t len, void* context);

    // The test thread only.
    MQTTAsync handle_ = nullptr;
    std::string handleUri_; // what handle_ was created for
    std::string handleClientId_;
    bool handlePersistent_ = false; // its last connect kept the session
    int lastCode_ = 0;
    std::string lastError_;

    mutable std::mutex mutex_;
    std::condition_variable changed_; // signalled under mutex_ on every change below
    std::list<std::unique_ptr<Pending>> pending_; // mutex_; appended by the test thread
    std::vector<ReceivedMessage> messages_; // mutex_; appended on Paho's receive thread
    int lostCount_ = 0; // mutex_; raised on Paho's threads
    int lostAtConnect_ = 0; // mutex_; lostCount_ when the last connect began; test thread
    std::string sslErrors_; // mutex_; OpenSSL errors of the current connect
};

} // namespace brokertest

namespace brokertest
{

// The client library notices a socket it has just opened only when its
// network thread's poll wakes, which in a quiet process takes up to a
// second. A busy host always has traffic on some connection; this keeps a
// connection of its own busy the same way: it subscribes to a topic and
// publishes a small message to itself every period, from a thread of its
// own, until it is destroyed. Created and destroyed on the test thread.
class LibraryTicker
{
public:
    LibraryTicker(const std::string& uri, std::chrono::milliseconds period);
    ~LibraryTicker();
    LibraryTicker(const LibraryTicker&) = delete;
    LibraryTicker& operator=(const LibraryTicker&) = delete;

    // False when the connection or subscription failed; nothing ticks then.
    bool ok() const { return ok_; }
    const std::string& lastError() const { return client_.lastError(); }

private:
    void run();

    TestClient client_; // the test thread until the thread starts, then only the ticking thread
    const std::chrono::milliseconds period_; // read-only once constructed
    bool ok_ = false; // the test thread
    std::atomic<bool> running_ { true }; // cleared by the test thread, read by the ticking thread
    std::thread thread_; // the test thread
};

} // namespace brokertest
