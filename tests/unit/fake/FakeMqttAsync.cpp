/*
 * Keeps an in-memory record of each MQTT client the driver creates and lets a test drive that
 * client's callbacks. The MQTTAsync_* functions store options, handlers and traffic in a
 * FakeClient and return without waiting for any broker. Tests read copies through clients() or
 * waitFor(), then call a fire* function, which finds the client by id and runs the stored handler
 * on the test's own thread. A handler must be registered before it can be fired, and sends are
 * accepted only between a fired success and the next loss, failure, disconnect or destroy.
 */
#include "FakeMqttAsync.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace fakemqtt
{

namespace
{

// One handle as the driver holds it; never freed, so a handle the driver
// destroys stays valid memory for a late report.
struct FakeClient {
    ClientRecord record;
    bool reported = true; // false once reset() forgot it
    void* context = nullptr;
    MQTTAsync_connectionLost* lost = nullptr;
    MQTTAsync_messageArrived* arrived = nullptr;
    MQTTAsync_connected* connectedHandler = nullptr;
    // Kept apart from `context`: this one comes with the connect options and goes to onSuccess and
    // onFailure, the other goes to the lost and arrived handlers.
    void* connectContext = nullptr;
    MQTTAsync_onSuccess* onSuccess = nullptr;
    MQTTAsync_onFailure* onFailure = nullptr;
};

std::mutex g_lock; // guards g_clients and every FakeClient in it
// Holds pointers rather than objects, so the addresses given out as handles survive when the
// vector grows.
std::vector<std::unique_ptr<FakeClient>> g_clients;
// Not restarted by reset(): after two clients and a reset the next one is 3, so an old id can't
// match a new client.
int g_nextId = 1;

FakeClient* clientOf(MQTTAsync handle) { return static_cast<FakeClient*>(handle); }

// The caller must hold g_lock, and may use the result only while holding it. Destroyed clients are
// still found; forgotten ones are not.
FakeClient* findLocked(int id)
{
    for (auto& c : g_clients)
        if (c->reported && c->record.id == id)
            return c.get();
    return nullptr;
}

// Building a std::string from a null pointer is undefined, so null becomes empty here; where the
// difference matters, copyOptions sets a has... flag beside the text.
std::string textOf(const char* s) { return s != nullptr ? s : ""; }

ConnectCall copyOptions(const MQTTAsync_connectOptions& o)
{
    ConnectCall c;
    c.keepAliveInterval = o.keepAliveInterval;
    c.cleansession = o.cleansession;
    c.automaticReconnect = o.automaticReconnect;
    c.minRetryInterval = o.minRetryInterval;
    c.maxRetryInterval = o.maxRetryInterval;
    c.hasUsername = o.username != nullptr;
    c.username = textOf(o.username);
    c.hasPassword = o.password != nullptr;
    c.password = textOf(o.password);
    if (o.will != nullptr) {
        c.hasWill = true;
        c.willTopic = textOf(o.will->topicName);
        // A binary will travels in `payload` with no `message`.
        c.willMessage = o.will->message != nullptr || o.will->payload.data == nullptr
            ? textOf(o.will->message)
            : std::string(static_cast<const char*>(o.will->payload.data), static_cast<size_t>(o.will->payload.len));
        c.willQos = o.will->qos;
        c.willRetained = o.will->retained;
    }
    if (o.ssl != nullptr) {
        c.hasSsl = true;
        c.hasTrustStore = o.ssl->trustStore != nullptr;
        c.trustStore = textOf(o.ssl->trustStore);
        c.keyStore = textOf(o.ssl->keyStore);
        c.privateKey = textOf(o.ssl->privateKey);
        c.enableServerCertAuth = o.ssl->enableServerCertAuth;
        c.verify = o.ssl->verify;
    }
    return c;
}

} // namespace

// Only marks the clients. Erasing them would leave a driver that still holds a handle with a
// dangling pointer, since clientOf casts without a lookup.
void reset()
{
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto& c : g_clients)
        c->reported = false;
}

std::vector<ClientRecord> clients()
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<ClientRecord> out;
    for (auto& c : g_clients)
        if (c->reported)
            out.push_back(c->record);
    return out;
}

// `done` runs without g_lock held, so it may call clients() itself. It is tested before the clock,
// so a zero timeout still gets one check, and a change during the last sleep still counts.
bool waitFor(const std::function<bool(const std::vector<ClientRecord>&)>& done, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!done(clients())) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool fireConnectSuccess(int id)
{
    MQTTAsync_onSuccess* fn = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        FakeClient* c = findLocked(id);
        if (c == nullptr || c->onSuccess == nullptr)
            return false;
        // Set before the handler runs, so that a send made from inside it is not refused as
        // disconnected.
        c->record.connected = true;
        fn = c->onSuccess;
        context = c->connectContext;
    }
    // The handler is called after the lock's scope ends, because g_lock is not recursive and a
    // subscribe from the handler would deadlock. The data lives on this stack and is gone once the
    // call returns.
    MQTTAsync_successData data {};
    fn(context, &data);
    return true;
}

bool fireConnectFailure(int id, int code)
{
    MQTTAsync_onFailure* fn = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        FakeClient* c = findLocked(id);
        if (c == nullptr || c->onFailure == nullptr)
            return false;
        c->record.connected = false;
        fn = c->onFailure;
        context = c->connectContext;
    }
    MQTTAsync_failureData data {};
    data.code = code;
    fn(context, &data);
    return true;
}

bool fireConnectionLost(int id, const char* cause)
{
    MQTTAsync_connectionLost* fn = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        FakeClient* c = findLocked(id);
        if (c == nullptr || c->lost == nullptr)
            return false;
        c->record.connected = false;
        fn = c->lost;
        context = c->context;
    }
    // The library hands over a cause it allocated; the driver does not free it.
    std::string text = cause != nullptr ? cause : "";
    // The handler takes a writable char*, hence the local copy; a null cause is passed on as null,
    // not as an empty string.
    fn(context, cause != nullptr ? text.data() : nullptr);
    return true;
}

// Does not look at the connected flag: a message can be delivered to any reported client that has
// an arrived handler.
bool fireMessage(int id, const std::string& topic, const std::string& payload)
{
    MQTTAsync_messageArrived* fn = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        FakeClient* c = findLocked(id);
        if (c == nullptr || c->arrived == nullptr)
            return false;
        fn = c->arrived;
        context = c->context;
    }
    // Allocated as the library does: the driver frees both with the
    // library's free functions below.
    char* name = static_cast<char*>(std::malloc(topic.size() + 1));
    std::memcpy(name, topic.c_str(), topic.size() + 1);
    auto* message = static_cast<MQTTAsync_message*>(std::malloc(sizeof(MQTTAsync_message)));
    *message = MQTTAsync_message_initializer;
    message->payloadlen = static_cast<int>(payload.size());
    // The extra byte keeps the request above zero, for which malloc may return null; payloadlen
    // still gives the true size, 0 for an empty payload.
    message->payload = std::malloc(payload.size() + 1);
    std::memcpy(message->payload, payload.data(), payload.size());
    fn(context, name, 0, message);
    return true;
}

} // namespace fakemqtt

using fakemqtt::clientOf;
using fakemqtt::FakeClient;
using fakemqtt::g_lock;

extern "C" {

int MQTTAsync_createWithOptions(MQTTAsync* handle, const char* serverURI, const char* clientId,
    int /*persistence_type*/, void* /*persistence_context*/, MQTTAsync_createOptions* /*options*/)
{
    auto client = std::make_unique<FakeClient>();
    client->record.uri = fakemqtt::textOf(serverURI);
    client->record.clientId = fakemqtt::textOf(clientId);
    client->record.createdAt = fakemqtt::Clock::now();
    std::lock_guard<std::mutex> hold(g_lock);
    // The id is taken under the same lock as the push_back, so list order and id order agree even
    // when two threads create clients at once.
    client->record.id = fakemqtt::g_nextId++;
    *handle = client.get();
    fakemqtt::g_clients.push_back(std::move(client));
    return MQTTASYNC_SUCCESS;
}

int MQTTAsync_create(
    MQTTAsync* handle, const char* serverURI, const char* clientId, int persistence_type, void* persistence_context)
{
    return MQTTAsync_createWithOptions(handle, serverURI, clientId, persistence_type, persistence_context, nullptr);
}

int MQTTAsync_setCallbacks(MQTTAsync handle, void* context, MQTTAsync_connectionLost* cl, MQTTAsync_messageArrived* ma,
    MQTTAsync_deliveryComplete* /*dc*/)
{
    std::lock_guard<std::mutex> hold(g_lock);
    FakeClient* c = clientOf(handle);
    c->context = context;
    c->lost = cl;
    c->arrived = ma;
    return MQTTASYNC_SUCCESS;
}

// Writes the same context field as MQTTAsync_setCallbacks, so the later of the two calls decides
// what the lost and arrived handlers receive.
int MQTTAsync_setConnected(MQTTAsync handle, void* context, MQTTAsync_connected* co)
{
    std::lock_guard<std::mutex> hold(g_lock);
    FakeClient* c = clientOf(handle);
    c->context = context;
    c->connectedHandler = co;
    return MQTTASYNC_SUCCESS;
}

// Success means only that the request was recorded; the connection's outcome comes later from
// fireConnectSuccess or fireConnectFailure. A retry on the same handle appends to connects but
// replaces the handlers and their context.
int MQTTAsync_connect(MQTTAsync handle, const MQTTAsync_connectOptions* options)
{
    std::lock_guard<std::mutex> hold(g_lock);
    FakeClient* c = clientOf(handle);
    c->record.connects.push_back(fakemqtt::copyOptions(*options));
    c->onSuccess = options->onSuccess;
    c->onFailure = options->onFailure;
    c->connectContext = options->context;
    return MQTTASYNC_SUCCESS;
}

int MQTTAsync_subscribe(MQTTAsync handle, const char* topic, int qos, MQTTAsync_responseOptions* /*response*/)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Topic "t/in" with QoS 1 is stored as "t/in 1".
    clientOf(handle)->record.subscriptions.push_back(fakemqtt::textOf(topic) + " " + std::to_string(qos));
    return MQTTASYNC_SUCCESS;
}

int MQTTAsync_send(MQTTAsync handle, const char* destinationName, int payloadlen, const void* payload, int qos,
    int retained, MQTTAsync_responseOptions* /*response*/)
{
    fakemqtt::SendCall call;
    call.topic = fakemqtt::textOf(destinationName);
    // Copied by length, so binary payloads with zero bytes stay whole.
    call.payload.assign(static_cast<const char*>(payload), static_cast<size_t>(payloadlen));
    call.qos = qos;
    call.retained = retained;
    call.at = fakemqtt::Clock::now();
    std::lock_guard<std::mutex> hold(g_lock);
    FakeClient* c = clientOf(handle);
    // A refused send leaves no trace in sends, so tests count accepted publishes only.
    if (!c->record.connected)
        return MQTTASYNC_DISCONNECTED;
    c->record.sends.push_back(call);
    return MQTTASYNC_SUCCESS;
}

int MQTTAsync_sendMessage(
    MQTTAsync handle, const char* destinationName, const MQTTAsync_message* msg, MQTTAsync_responseOptions* response)
{
    return MQTTAsync_send(handle, destinationName, msg->payloadlen, msg->payload, msg->qos, msg->retained, response);
}

// An idle client refuses at once, as the library does; a connected one
// completes at once through the caller's onSuccess.
int MQTTAsync_disconnect(MQTTAsync handle, const MQTTAsync_disconnectOptions* options)
{
    MQTTAsync_onSuccess* done = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        FakeClient* c = clientOf(handle);
        // Counted before the connected check, so refused calls are included.
        ++c->record.disconnects;
        if (!c->record.connected)
            return MQTTASYNC_DISCONNECTED;
        c->record.connected = false;
        done = options != nullptr ? options->onSuccess : nullptr;
        context = options != nullptr ? options->context : nullptr;
    }
    // Runs outside the lock and before this function returns, so the caller must be ready for its
    // handler to be called from within its own disconnect call.
    if (done != nullptr) {
        MQTTAsync_successData data {};
        done(context, &data);
    }
    return MQTTASYNC_SUCCESS;
}

int MQTTAsync_isConnected(MQTTAsync handle)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return clientOf(handle)->record.connected ? 1 : 0;
}

void MQTTAsync_destroy(MQTTAsync* handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    std::lock_guard<std::mutex> hold(g_lock);
    FakeClient* c = clientOf(*handle);
    c->record.destroyed = true;
    c->record.connected = false;
    c->record.destroyedAt = fakemqtt::Clock::now();
    // With the handlers cleared, a later fire* call for this id returns false instead of reaching
    // a context the driver may have released. The record itself stays, so tests can still read
    // destroyedAt.
    c->onSuccess = nullptr;
    c->onFailure = nullptr;
    c->lost = nullptr;
    c->arrived = nullptr;
    *handle = nullptr;
}

void MQTTAsync_freeMessage(MQTTAsync_message** msg)
{
    if (msg == nullptr || *msg == nullptr)
        return;
    // The payload goes first, since its pointer is read from the message. Both blocks come from
    // malloc in fireMessage, and so does the topic name that MQTTAsync_free releases.
    std::free((*msg)->payload);
    std::free(*msg);
    *msg = nullptr;
}

void MQTTAsync_free(void* ptr) { std::free(ptr); }

} // extern "C"
