/*
 * Runs an MQTTAsync handle whose connect attempts are answered on the library's threads. The
 * owner's thread creates the handle and starts an attempt; the success and failure callbacks clear
 * attempting_, the one field both sides touch. reconnect() reads that flag to decide whether to
 * wait, start again or replace the handle.
 */
#include "support/PersistentClient.h"

#include <chrono>
#include <thread>

namespace brokertest
{

namespace
{

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Polls every 10 ms until pred holds or timeoutMs passed.
template <typename Pred> bool pollUntil(Pred pred, int64_t timeoutMs)
{
    const int64_t end = steadyMs() + timeoutMs;
    while (!pred()) {
        // Checked after pred, so the condition is tested at least once even with a timeout of 0.
        if (steadyMs() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

bool PersistentClient::connect(const std::string& uri, const std::string& clientId, void* context,
    MQTTAsync_messageArrived* arrived, MQTTAsync_connected* onConnected, bool automatic)
{
    uri_ = uri;
    clientId_ = clientId;
    context_ = context;
    arrived_ = arrived;
    onConnected_ = onConnected;
    automatic_ = automatic;
    if (!create())
        return false;
    // A timeout here returns false but keeps the handle, so the attempt may still be answered
    // later.
    return startAttempt() && pollUntil([this] { return connected(); }, 10000);
}

void PersistentClient::reconnect()
{
    if (attempting_.load()) {
        // With the bound of 30000 ms, an attempt begun at 1000 is left alone until 31000; the
        // first call from then on gives it up.
        if (steadyMs() - attemptBeganMs_ < kAttemptBoundMs)
            return;
        ++abandoned_;
        destroy();
        if (!create())
            return;
    }
    startAttempt();
}

void PersistentClient::destroy()
{
    if (handle_ == nullptr)
        return;
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 1000;
    MQTTAsync_disconnect(handle_, &opts);
    // MQTTAsync_disconnect only starts the disconnect, so its end is awaited before the handle is
    // freed.
    pollUntil([this] { return !connected(); }, 2000);
    MQTTAsync_destroy(&handle_);
    // A freed handle delivers no answer any more, so the flag would otherwise stay set and hold up
    // the next attempt.
    attempting_.store(false);
}

bool PersistentClient::create()
{
    if (MQTTAsync_create(&handle_, uri_.c_str(), clientId_.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != 0) {
        handle_ = nullptr;
        return false;
    }
    MQTTAsync_setCallbacks(handle_, context_, nullptr, arrived_, nullptr);
    if (onConnected_ != nullptr)
        MQTTAsync_setConnected(handle_, context_, onConnected_);
    return true;
}

bool PersistentClient::startAttempt()
{
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.cleansession = 0;
    // Longer than a cut lasts, so that most cuts pass without a loss of
    // connection: after a reconnect the library sends everything in flight
    // again, several times over, and each copy reaches a subscriber as a
    // redelivery.
    conn.keepAliveInterval = 20;
    conn.connectTimeout = 5;
    conn.automaticReconnect = automatic_ ? 1 : 0;
    conn.minRetryInterval = 1;
    conn.maxRetryInterval = 2;
    conn.onSuccess = &PersistentClient::onAttemptSucceeded;
    conn.onFailure = &PersistentClient::onAttemptFailed;
    conn.context = this;
    attemptBeganMs_ = steadyMs();
    // Must come before MQTTAsync_connect: the answer may arrive on a library thread before that
    // call returns, and setting the flag afterwards would wipe it out and block reconnect() until
    // the bound.
    attempting_.store(true);
    if (MQTTAsync_connect(handle_, &conn) == MQTTASYNC_SUCCESS)
        return true;
    attempting_.store(false);
    return false;
}

void PersistentClient::onAttemptSucceeded(void* context, MQTTAsync_successData*)
{
    static_cast<PersistentClient*>(context)->attempting_.store(false);
}

void PersistentClient::onAttemptFailed(void* context, MQTTAsync_failureData*)
{
    static_cast<PersistentClient*>(context)->attempting_.store(false);
}

} // namespace brokertest
