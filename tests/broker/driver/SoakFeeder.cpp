// The soak's publishers, in a process of their own.
//
//   soak_feeder URI COUNT TOPIC_PREFIX CLIENT_PREFIX TICK_MS
//
// Publishes 1, 2, 3, ... at QoS 1 on TOPIC_PREFIX0 .. TOPIC_PREFIX(COUNT-1),
// one number per topic per tick while that topic's persistent client is
// connected, as {"seq":n,"a":2n,"b":-n}. Writes one line per event to
// standard output, for the test to keep its ledgers by:
//
//   ready                  every client connected once; feeding starts
//   s TOPIC SEQ            about to be sent (always before its "a")
//   r TOPIC SEQ            refused by the client library when sent
//   a TOPIC SEQ            acknowledged by the broker
//   end abandoned=N        after SIGTERM and up to 60 s for what is in flight:
//                          clients destroyed, N attempts never answered
//
// Its clients are kept out of the test's process on purpose: reconnecting a
// persistent handle with QoS 1 messages in flight makes the client library
// read a message it has already freed (a fault inside the library, seen
// under AddressSanitizer), and in the test's process that ended the whole run.
#include <signal.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/PersistentClient.h"

using brokertest::PersistentClient;
using SteadyClock = std::chrono::steady_clock;

namespace
{

volatile sig_atomic_t g_stop = 0;

void onTerm(int) { g_stop = 1; }

// Standard output is shared by the feeding thread and the library's threads.
std::mutex g_outMutex;

void emit(char kind, uintptr_t topic, long long seq)
{
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fprintf(stdout, "%c %lu %lld\n", kind, static_cast<unsigned long>(topic), seq);
}

void flushOut()
{
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fflush(stdout);
}

// An acknowledgement's context carries the topic and the number, so nothing
// is allocated per message.
void* ackContext(int topic, long long seq)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(seq) << 8 | static_cast<uintptr_t>(topic));
}

// The library's threads.
void onAcked(void* context, MQTTAsync_successData*)
{
    const auto bits = reinterpret_cast<uintptr_t>(context);
    emit('a', bits & 255, static_cast<long long>(bits >> 8));
}

int dropMessage(void*, char* topic, int, MQTTAsync_message* m)
{
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
}

// Whether the number was used, sent or refused.
bool sendNumber(PersistentClient& client, int i, const std::string& topic, long long seq)
{
    if (!client.connected())
        return false;
    const std::string payload = "{\"seq\":" + std::to_string(seq) + ",\"a\":" + std::to_string(2 * seq)
        + ",\"b\":" + std::to_string(-seq) + "}";
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = 1;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = &onAcked;
    opts.context = ackContext(i, seq);
    // Written first: the acknowledgement may come before send returns.
    emit('s', static_cast<uintptr_t>(i), seq);
    if (MQTTAsync_sendMessage(client.handle(), topic.c_str(), &msg, &opts) != MQTTASYNC_SUCCESS)
        emit('r', static_cast<uintptr_t>(i), seq);
    return true;
}

void feed(
    std::vector<PersistentClient>& clients, const std::vector<std::string>& topics, std::chrono::milliseconds tick)
{
    std::vector<long long> next(clients.size(), 1);
    std::vector<SteadyClock::time_point> retryAt(clients.size());
    auto due = SteadyClock::now();
    while (!g_stop) {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!clients[i].connected() && SteadyClock::now() >= retryAt[i]) {
                clients[i].reconnect();
                retryAt[i] = SteadyClock::now() + std::chrono::seconds(1); // a refused attempt waits
            }
            next[i] += sendNumber(clients[i], static_cast<int>(i), topics[i], next[i]) ? 1 : 0;
        }
        flushOut();
        due += tick;
        // A stalled tick is not caught up: the rate stays bounded.
        due = std::max(due, SteadyClock::now() - tick);
        std::this_thread::sleep_until(due);
    }
}

// After feeding: what is in flight is still acknowledged, so the clients stay
// (and connect again) until none holds a message, for up to settleFor.
void settle(std::vector<PersistentClient>& clients, std::chrono::seconds settleFor)
{
    const auto end = SteadyClock::now() + settleFor;
    while (SteadyClock::now() < end) {
        bool pending = false;
        for (PersistentClient& c : clients) {
            if (!c.connected())
                c.reconnect();
            MQTTAsync_token* tokens = nullptr;
            if (c.handle() != nullptr && MQTTAsync_getPendingTokens(c.handle(), &tokens) == MQTTASYNC_SUCCESS
                && tokens != nullptr) {
                pending = pending || tokens[0] != -1;
                MQTTAsync_free(tokens);
            }
        }
        flushOut();
        if (!pending)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URI COUNT TOPIC_PREFIX CLIENT_PREFIX TICK_MS\n", argv[0]);
        return 2;
    }
    const std::string uri = argv[1];
    const int count = std::atoi(argv[2]);
    const int tickMs = std::atoi(argv[5]);
    if (count < 1 || count > 255 || tickMs < 1)
        return 2;
    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);

    std::vector<PersistentClient> clients(static_cast<size_t>(count));
    std::vector<std::string> topics;
    for (int i = 0; i < count; ++i) {
        topics.push_back(argv[3] + std::to_string(i));
        if (!clients[i].connect(uri, argv[4] + std::to_string(i), nullptr, &dropMessage, nullptr, false)) {
            std::fprintf(stdout, "error: client %d did not connect\n", i);
            return 1;
        }
    }
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    feed(clients, topics, std::chrono::milliseconds(tickMs));
    settle(clients, std::chrono::seconds(60));

    int abandoned = 0;
    for (PersistentClient& c : clients) {
        abandoned += c.abandoned();
        c.destroy();
    }
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fprintf(stdout, "end abandoned=%d\n", abandoned);
    std::fflush(stdout);
    return 0;
}
