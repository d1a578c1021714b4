/*
 * Turns the callback-driven Paho client into blocking calls with a time bound, and keeps a
 * background connection ticking. A call registers a Pending, hands its address to Paho as context
 * and sleeps in await() until onSuccess() or onFailure() marks it done and signals changed_.
 * Incoming messages and lost connections take the same route through mutex_ and changed_ to the
 * waiting functions. newPending() and await() lock mutex_ themselves, so their callers must not
 * hold it. LibraryTicker runs a TestClient of its own in a loop on a second thread.
 */
#include "support/TestClient.h"

namespace brokertest
{

namespace
{

constexpr auto kCallBound = std::chrono::seconds(10);
// Added to the connect timeout so that Paho gives up first and its own error code reaches the
// caller: with the default 5 seconds, await() waits up to 10.
constexpr auto kConnectSlack = std::chrono::seconds(5);
constexpr int kDisconnectGraceMs = 1000;
// The broker's "subscription refused" answer in a SUBACK.
constexpr int kSubscribeRefused = 0x80;

bool isTlsUri(const std::string& uri) { return uri.rfind("ssl://", 0) == 0 || uri.rfind("mqtts://", 0) == 0; }

// A null pointer tells Paho that an option is not set. The result points into text, which must
// outlive its use.
const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

TestClient::TestClient() = default;

TestClient::~TestClient() { destroyHandle(); }

// Entries are allocated one by one, so the address given to Paho stays valid while the list grows.
// They are not dropped singly; destroyHandle() clears them together.
TestClient::Pending* TestClient::newPending()
{
    auto pending = std::make_unique<Pending>();
    pending->owner = this;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(pending));
    return pending_.back().get();
}

// A failure that comes with code 0 is stored as -1, because lastCode() 0 stands for success.
bool TestClient::fail(int code, const std::string& what)
{
    lastCode_ = code == 0 ? -1 : code;
    lastError_ = what;
    return false;
}

// Checks done on each wake-up, because changed_ is also signalled for messages and other events.
// After a timeout the entry stays in pending_, so a late answer still writes to live memory but no
// longer changes the result already reported.
bool TestClient::await(Pending* pending, std::chrono::milliseconds timeout, const std::string& what)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [pending] { return pending->done; })) {
        lock.unlock();
        return fail(MQTTASYNC_FAILURE, what + ": no answer within the bound");
    }
    if (!pending->ok) {
        const std::string detail = what + " failed: code " + std::to_string(pending->code)
            + (pending->message.empty() ? "" : " (" + pending->message + ")")
            + (sslErrors_.empty() ? "" : " tls: " + sslErrors_);
        const int code = pending->code;
        lock.unlock();
        return fail(code, detail);
    }
    lastCode_ = 0;
    lastError_.clear();
    return true;
}

void TestClient::destroyHandle()
{
    if (handle_ == nullptr) {
        return;
    }
    // disconnect() needs working callbacks and locks mutex_ itself, so it runs before the destroy
    // call and without the lock. Its result does not stop the cleanup.
    if (MQTTAsync_isConnected(handle_)) {
        disconnect();
    }
    MQTTAsync_destroy(&handle_);
    handle_ = nullptr;
    // Cleared only after the destroy call, since callbacks may use the entries as long as the
    // handle exists.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

bool TestClient::createHandle(const std::string& uri, const std::string& clientId)
{
    int rc = MQTTAsync_create(&handle_, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        handle_ = nullptr;
        return fail(rc, "MQTTAsync_create(" + uri + ") rc=" + std::to_string(rc));
    }
    // Must happen before connecting. The context leads the static callbacks back to this object;
    // no delivery callback is set, as publish() learns its outcome through onSuccess().
    rc = MQTTAsync_setCallbacks(handle_, this, &TestClient::onConnectionLost, &TestClient::onMessage, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        return fail(rc, "MQTTAsync_setCallbacks rc=" + std::to_string(rc));
    }
    return true;
}

MQTTAsync_SSLOptions TestClient::sslOptions(const ClientOptions& options)
{
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    ssl.trustStore = textOrNull(options.caFile);
    ssl.keyStore = textOrNull(options.certFile);
    ssl.privateKey = textOrNull(options.keyFile);
    // Paho splits the check in two: enableServerCertAuth covers the certificate chain, verify the
    // host name.
    ssl.enableServerCertAuth = options.verifyServer ? 1 : 0;
    ssl.verify = options.verifyServer ? 1 : 0;
    ssl.ssl_error_cb = &TestClient::onSslError;
    ssl.ssl_error_context = this;
    return ssl;
}

bool TestClient::connect(const std::string& uri, const std::string& clientId, const ClientOptions& options)
{
    // Reuse also requires that the handle is disconnected: a live connection is closed and its
    // handle replaced even when all else matches.
    const bool keepHandle = handle_ != nullptr && !options.cleanSession && handlePersistent_ && handleUri_ == uri
        && handleClientId_ == clientId && !MQTTAsync_isConnected(handle_);
    if (!keepHandle) {
        destroyHandle();
        if (!createHandle(uri, clientId)) {
            return false;
        }
        handleUri_ = uri;
        handleClientId_ = clientId;
    }
    handlePersistent_ = !options.cleanSession;
    int lostBefore = 0;
    {
        // Read before connecting, so a drop right after the broker accepts still counts against
        // the new connection. With lostCount_ at 2, lostBefore is 2; a drop makes it 3, and
        // waitForConnectionLost() returns true even when called later.
        std::lock_guard<std::mutex> lock(mutex_);
        sslErrors_.clear();
        lostBefore = lostCount_;
    }
    Pending* pending = newPending();
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = options.keepAliveSeconds;
    conn.cleansession = options.cleanSession ? 1 : 0;
    conn.connectTimeout = static_cast<int>(options.connectTimeout.count());
    conn.username = textOrNull(options.user);
    conn.password = textOrNull(options.password);
    conn.onSuccess = &TestClient::onSuccess;
    conn.onFailure = &TestClient::onFailure;
    conn.context = pending;
    MQTTAsync_SSLOptions ssl = sslOptions(options);
    conn.ssl = isTlsUri(uri) ? &ssl : nullptr;

    const int rc = MQTTAsync_connect(handle_, &conn);
    if (rc != MQTTASYNC_SUCCESS) {
        return fail(rc, "MQTTAsync_connect rc=" + std::to_string(rc));
    }
    if (!await(pending, options.connectTimeout + kConnectSlack, "connect to " + uri)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lostAtConnect_ = lostBefore;
    return true;
}

bool TestClient::subscribe(const std::string& topic, int qos)
{
    if (handle_ == nullptr) {
        return fail(MQTTASYNC_DISCONNECTED, "subscribe without a connection");
    }
    Pending* pending = newPending();
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = &TestClient::onSuccess;
    opts.onFailure = &TestClient::onFailure;
    opts.context = pending;
    const int rc = MQTTAsync_subscribe(handle_, topic.c_str(), qos, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        return fail(rc, "MQTTAsync_subscribe rc=" + std::to_string(rc));
    }
    if (!await(pending, kCallBound, "subscribe " + topic)) {
        return false;
    }
    int granted = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        granted = pending->grantedQos;
    }
    // An answer through onSuccess() does not yet prove a subscription: a granted value of 0x80
    // becomes a failure with lastCode() 128.
    if (granted == kSubscribeRefused) {
        return fail(granted, "subscribe " + topic + " refused by the broker");
    }
    return true;
}

bool TestClient::unsubscribe(const std::string& topic)
{
    if (handle_ == nullptr) {
        return fail(MQTTASYNC_DISCONNECTED, "unsubscribe without a connection");
    }
    Pending* pending = newPending();
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = &TestClient::onSuccess;
    opts.onFailure = &TestClient::onFailure;
    opts.context = pending;
    const int rc = MQTTAsync_unsubscribe(handle_, topic.c_str(), &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        return fail(rc, "MQTTAsync_unsubscribe rc=" + std::to_string(rc));
    }
    return await(pending, kCallBound, "unsubscribe " + topic);
}

bool TestClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    if (handle_ == nullptr) {
        return fail(MQTTASYNC_DISCONNECTED, "publish without a connection");
    }
    Pending* pending = newPending();
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = &TestClient::onSuccess;
    opts.onFailure = &TestClient::onFailure;
    opts.context = pending;
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = qos;
    msg.retained = retain ? 1 : 0;
    const int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &msg, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        return fail(rc, "MQTTAsync_sendMessage rc=" + std::to_string(rc));
    }
    return await(pending, kCallBound, "publish " + topic);
}

bool TestClient::disconnect()
{
    if (handle_ == nullptr || !MQTTAsync_isConnected(handle_)) {
        return fail(MQTTASYNC_DISCONNECTED, "disconnect without a connection");
    }
    Pending* pending = newPending();
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    // Milliseconds Paho may spend on messages in flight, well inside the 10 seconds await()
    // allows.
    opts.timeout = kDisconnectGraceMs;
    opts.onSuccess = &TestClient::onSuccess;
    opts.onFailure = &TestClient::onFailure;
    opts.context = pending;
    const int rc = MQTTAsync_disconnect(handle_, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        return fail(rc, "MQTTAsync_disconnect rc=" + std::to_string(rc));
    }
    return await(pending, kCallBound, "disconnect");
}

bool TestClient::isConnected() const { return handle_ != nullptr && MQTTAsync_isConnected(handle_); }

std::vector<ReceivedMessage> TestClient::waitForMessages(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Messages collected before this call count too, so n = 0 returns at once. A timeout is not
    // reported; the caller has to check the size.
    changed_.wait_for(lock, timeout, [this, n] { return messages_.size() >= n; });
    return messages_;
}

std::optional<ReceivedMessage> TestClient::waitForTopic(const std::string& topic, std::chrono::milliseconds timeout)
{
    std::optional<ReceivedMessage> found;
    // Runs with mutex_ held and copies the match out. A message collected earlier also matches, so
    // call clear() first to wait for a new one.
    auto seen = [this, &topic, &found] {
        for (const ReceivedMessage& m : messages_) {
            if (m.topic == topic) {
                found = m;
                return true;
            }
        }
        return false;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, seen);
    return found;
}

std::vector<ReceivedMessage> TestClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void TestClient::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool TestClient::waitForConnectionLost(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return lostCount_ > lostAtConnect_; });
}

int TestClient::connectionLostCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lostCount_;
}

void TestClient::onSuccess(void* context, MQTTAsync_successData* response)
{
    auto* pending = static_cast<Pending*>(context);
    TestClient* owner = pending->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    pending->ok = true;
    // The response may be null. alt is a union whose qos has meaning only for a subscribe, and
    // only subscribe() reads it.
    pending->grantedQos = response != nullptr ? response->alt.qos : 0;
    pending->done = true;
    owner->changed_.notify_all();
}

void TestClient::onFailure(void* context, MQTTAsync_failureData* response)
{
    auto* pending = static_cast<Pending*>(context);
    TestClient* owner = pending->owner;
    std::lock_guard<std::mutex> lock(owner->mutex_);
    pending->ok = false;
    pending->code = response != nullptr ? response->code : MQTTASYNC_FAILURE;
    // The text is copied because the response belongs to Paho and is valid only during the
    // callback.
    if (response != nullptr && response->message != nullptr) {
        pending->message = response->message;
    }
    pending->done = true;
    owner->changed_.notify_all();
}

int TestClient::onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message)
{
    auto* self = static_cast<TestClient*>(context);
    ReceivedMessage received;
    // Paho passes length 0 for an ordinary NUL-terminated topic, and the real length when the
    // topic itself contains NUL characters.
    received.topic = topicLen > 0 ? std::string(topicName, static_cast<std::size_t>(topicLen)) : std::string(topicName);
    if (message->payload != nullptr && message->payloadlen > 0) {
        received.payload.assign(
            static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    received.qos = message->qos;
    received.retained = message->retained != 0;
    received.duplicate = message->dup != 0;
    // Returning 1 tells Paho the message is taken, which leaves freeing the message and topic to
    // this function. Both are needed for the copies above, so they go only now.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(std::move(received));
    self->changed_.notify_all();
    return 1;
}

void TestClient::onConnectionLost(void* context, char* /*cause*/)
{
    auto* self = static_cast<TestClient*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->lostCount_;
    self->changed_.notify_all();
}

int TestClient::onSslError(const char* text, size_t len, void* context)
{
    auto* self = static_cast<TestClient*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->sslErrors_.append(text, len);
    return 0;
}

} // namespace brokertest

namespace brokertest
{

LibraryTicker::LibraryTicker(const std::string& uri, std::chrono::milliseconds period)
    : period_(period)
{
    // A failed connect skips the subscribe, so lastError() keeps the first failure. The thread
    // starts last, because from then on it uses client_.
    ok_ = client_.connect(uri, "library-ticker") && client_.subscribe("ticker/self", 0);
    if (ok_) {
        thread_ = std::thread([this] { run(); });
    }
}

LibraryTicker::~LibraryTicker()
{
    // The thread must end before the members go: it uses client_, and destroying a joinable
    // std::thread terminates the program. The join waits for the current round, a publish and one
    // period.
    running_.store(false);
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LibraryTicker::run()
{
    while (running_.load()) {
        // A failed publish is ignored and the next round tries again. Clearing keeps the echoed
        // messages from piling up; one that arrives after the clear goes in the next round.
        client_.publish("ticker/self", "t", 0);
        client_.clear();
        std::this_thread::sleep_for(period_);
    }
}

} // namespace brokertest
