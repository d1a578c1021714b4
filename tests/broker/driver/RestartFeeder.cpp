// The restart table's numbering publisher, in a process of its own.
//
//   restart_feeder URI CLIENT_ID TOPIC QOS CLEAN JSON FIRST
//
// Publishes FIRST, FIRST+1, ... on TOPIC at QOS, one number per 20 ms tick
// while connected, as the bare number or, with JSON 1, as {"seq":n}. When
// the connection is lost it connects the same handle again (prodded every
// tick, one attempt at a time), so with CLEAN 0 an unacknowledged number is
// sent again. Writes one line per event to standard output:
//
//   ready          the first connection is made; feeding starts
//   up / down      the connection came back / was found lost
//   s SEQ          about to be sent (always before its "a")
//   a SEQ          acknowledged by the broker
//   end            after SIGTERM: sending stopped, the handle destroyed
//
// It runs outside the test's process on purpose: connecting a handle again
// with messages in flight makes the client library read topics it has
// already freed (docs/reliability.md), and a fault in the test's publisher
// must not end the test's process. Built without the sanitizers.
#include <signal.h>

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using SteadyClock = std::chrono::steady_clock;

namespace
{

constexpr auto kTick = std::chrono::milliseconds(20);
// The library answers a connect within its 5 s timeout; an attempt still
// unanswered well beyond that is given up and a new one started.
constexpr auto kAttemptBound = std::chrono::seconds(7);

volatile sig_atomic_t g_stop = 0;

void onTerm(int) { g_stop = 1; }

// Standard output is shared by the feeding thread and the library's threads.
std::mutex g_outMutex;

void emit(const char* kind, long long seq)
{
    std::lock_guard<std::mutex> lock(g_outMutex);
    if (seq < 0)
        std::fprintf(stdout, "%s\n", kind);
    else
        std::fprintf(stdout, "%s %lld\n", kind, seq);
    std::fflush(stdout);
}

// Cleared by the library's threads when an attempt is answered.
std::atomic<bool> g_connecting { false };

void onConnectAnswered(void*, MQTTAsync_successData*) { g_connecting.store(false); }

void onConnectRefused(void*, MQTTAsync_failureData*) { g_connecting.store(false); }

// The number travels in the acknowledgement's context: nothing to free.
void onAcked(void* context, MQTTAsync_successData*)
{
    emit("a", static_cast<long long>(reinterpret_cast<uintptr_t>(context)));
}

int dropMessage(void*, char* topic, int, MQTTAsync_message* m)
{
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
}

struct Feed {
    MQTTAsync handle = nullptr;
    std::string topic;
    int qos = 1;
    bool clean = false;
    bool json = false;
};

bool connectOnce(Feed& f)
{
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.cleansession = f.clean ? 1 : 0;
    conn.keepAliveInterval = 20;
    conn.connectTimeout = 5;
    conn.onSuccess = &onConnectAnswered;
    conn.onFailure = &onConnectRefused;
    g_connecting.store(true);
    if (MQTTAsync_connect(f.handle, &conn) == MQTTASYNC_SUCCESS)
        return true;
    g_connecting.store(false);
    return false;
}

bool send(Feed& f, long long seq)
{
    const std::string payload = f.json ? "{\"seq\":" + std::to_string(seq) + "}" : std::to_string(seq);
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = f.qos;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = &onAcked;
    opts.context = reinterpret_cast<void*>(static_cast<uintptr_t>(seq));
    // Written first: the acknowledgement may come before send returns.
    emit("s", seq);
    return MQTTAsync_sendMessage(f.handle, f.topic.c_str(), &msg, &opts) == MQTTASYNC_SUCCESS;
}

void feed(Feed& f, long long next)
{
    bool up = true;
    auto attemptBegan = SteadyClock::now();
    while (!g_stop) {
        const bool connected = MQTTAsync_isConnected(f.handle) != 0;
        if (connected != up) {
            up = connected;
            emit(up ? "up" : "down", -1);
        }
        if (!connected) {
            if (!g_connecting.load() || SteadyClock::now() - attemptBegan > kAttemptBound) {
                attemptBegan = SteadyClock::now();
                connectOnce(f);
            }
        } else if (send(f, next)) {
            ++next;
        }
        std::this_thread::sleep_for(kTick);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s URI CLIENT_ID TOPIC QOS CLEAN JSON FIRST\n", argv[0]);
        return 2;
    }
    Feed f;
    f.topic = argv[3];
    f.qos = std::atoi(argv[4]);
    f.clean = std::atoi(argv[5]) != 0;
    f.json = std::atoi(argv[6]) != 0;
    const long long first = std::atoll(argv[7]);
    if (f.qos < 0 || f.qos > 2 || first < 1)
        return 2;
    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);

    if (MQTTAsync_create(&f.handle, argv[1], argv[2], MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS)
        return 1;
    MQTTAsync_setCallbacks(f.handle, nullptr, nullptr, &dropMessage, nullptr);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    bool connected = connectOnce(f);
    while (connected && MQTTAsync_isConnected(f.handle) == 0 && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!connected || MQTTAsync_isConnected(f.handle) == 0) {
        emit("error: no first connection", -1);
        return 1;
    }
    emit("ready", -1);
    feed(f, first);
    // Acknowledgements still in flight keep arriving until the handle goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MQTTAsync_destroy(&f.handle);
    emit("end", -1);
    return 0;
}
