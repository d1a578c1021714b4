#include "ClientTeardown.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/MqttRecords.h"

namespace
{

// Together with the 200 ms poll and the destroy they keep a stop under 1.5 s.
constexpr int kGracefulDisconnectMs = 600;
constexpr int kGracefulWaitMs = 800;
constexpr int kWaitStepMs = 10;

// Completion flags of a graceful disconnect, one per session. Static so that
// a late completion callback (library thread) never touches freed memory.
std::atomic<bool> g_disconnectDone[kMaxSessions];

void onDisconnectDone(void* context, MQTTAsync_successData*) { static_cast<std::atomic<bool>*>(context)->store(true); }

void onDisconnectFailed(void* context, MQTTAsync_failureData*)
{
    static_cast<std::atomic<bool>*>(context)->store(true);
}

void disconnectGracefully(int sessionIndex, MQTTAsync handle)
{
    std::atomic<bool>& done = g_disconnectDone[sessionIndex];
    done.store(false);
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = kGracefulDisconnectMs;
    opts.onSuccess = onDisconnectDone;
    opts.onFailure = onDisconnectFailed;
    opts.context = &done;
    if (MQTTAsync_disconnect(handle, &opts) != MQTTASYNC_SUCCESS)
        return;
    for (int waited = 0; waited < kGracefulWaitMs && !done.load(); waited += kWaitStepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
}

} // namespace

void teardownClient(int sessionIndex, MQTTAsync& handle)
{
    if (handle == nullptr)
        return;
    // Not only for a connection that is up: whatever the library accepts a
    // disconnect for is let finish before the destroy (destroying a client in
    // the middle of the library's own work let its threads read the client's
    // freed messages). A client that refuses the disconnect costs no wait.
    disconnectGracefully(sessionIndex, handle);
    MQTTAsync_destroy(&handle);
}

void ensureLibraryAnchorClient()
{
    static std::once_flag once;
    static MQTTAsync anchor = nullptr;
    std::call_once(
        once, [] { MQTTAsync_create(&anchor, "tcp://127.0.0.1:1", "", MQTTCLIENT_PERSISTENCE_NONE, nullptr); });
}
