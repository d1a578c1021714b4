// A client with a persistent broker session, for the long broker runs.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace brokertest
{

// One persistent client (CleanSession 0). Reconnected by the library
// (automatic) or by its owner's thread through reconnect(); either way its
// unacknowledged messages go out again on the same handle. The library does
// not take a second connect on a handle whose first is still unanswered, so
// reconnect() starts one attempt at a time and waits for its answer.
// Created, used and destroyed by one thread at a time (the owner); the
// library's threads only answer the attempt in flight.
class PersistentClient
{
public:
    PersistentClient() = default;
    ~PersistentClient() { destroy(); }
    PersistentClient(const PersistentClient&) = delete;
    PersistentClient& operator=(const PersistentClient&) = delete;

    // Creates the handle and waits up to 10 s for the first connection.
    bool connect(const std::string& uri, const std::string& clientId, void* context, MQTTAsync_messageArrived* arrived,
        MQTTAsync_connected* onConnected, bool automatic = true);

    // Connects the existing handle again, keeping its messages in flight,
    // unless an attempt is still unanswered. An attempt the library never
    // answers within the bound costs the handle: a fresh one replaces it,
    // and what the old one held in flight stays unacknowledged.
    void reconnect();

    bool connected() const { return handle_ != nullptr && MQTTAsync_isConnected(handle_) != 0; }
    MQTTAsync handle() const { return handle_; }
    // Attempts that were never answered.
    int abandoned() const { return abandoned_; }

    // Disconnects (bounded to about 3 s) and frees the handle.
    void destroy();

private:
    // The library answers a connect within its 5 s timeout; far beyond that
    // it never will.
    static constexpr int64_t kAttemptBoundMs = 30000;

    bool create();
    bool startAttempt();

    // The library's threads: the answer to the attempt in flight.
    static void onAttemptSucceeded(void* context, MQTTAsync_successData*);
    static void onAttemptFailed(void* context, MQTTAsync_failureData*);

    MQTTAsync handle_ = nullptr;
    // Set by the owner before it connects, cleared by the library's thread
    // when the attempt is answered (or by the owner after destroy).
    std::atomic<bool> attempting_ { false };
    int64_t attemptBeganMs_ = 0; // the owner
    int abandoned_ = 0; // the owner
    // What the handle is made from; the owner, set in connect().
    std::string uri_;
    std::string clientId_;
    void* context_ = nullptr;
    MQTTAsync_messageArrived* arrived_ = nullptr;
    MQTTAsync_connected* onConnected_ = nullptr;
    bool automatic_ = true;
};

} // namespace brokertest
