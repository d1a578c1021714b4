// bench_e2e publish (helper): the publisher that the other modes start as a
// child process, so that it never shares the client library's threads with the
// driver under test; the Paho client here, the raw socket writer in
// RawPublisher.cpp.

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "E2eBasics.h"
#include "Modes.h"
#include "Payloads.h"
#include "PublisherLine.h"
#include "RawPublisher.h"

namespace e2e
{

namespace
{

// Written on the client library's threads, read by the sending thread.
struct SendTally {
    std::atomic<long> completed { 0 };
    std::atomic<long> failed { 0 };
    std::atomic<int> firstFailure { 0 };
    // Written only by the success callback that reaches the target, so it stays 0 when a send
    // fails.
    std::atomic<int64_t> lastNs { 0 };
    std::atomic<bool> connected { false };
    std::atomic<bool> connectFailed { false };
    // Not atomic: it is set before the client is created, so no callback can run while it changes.
    long target = 0;
};

// fetch_add returns the count before the addition, so exactly one callback sees the target
// reached, whatever thread it runs on. With a target of 3, the one that gets 2 back stores the
// time.
void onSent(void* context, MQTTAsync_successData* /*response*/)
{
    auto* t = static_cast<SendTally*>(context);
    if (t->completed.fetch_add(1) + 1 == t->target)
        t->lastNs.store(nowNs());
}

// Only the first failure keeps its code; later ones are just counted. The library may pass no
// response, which is recorded as -1.
void onSendFailed(void* context, MQTTAsync_failureData* response)
{
    auto* t = static_cast<SendTally*>(context);
    if (t->failed.fetch_add(1) == 0)
        t->firstFailure.store(response ? response->code : -1);
}

void onPubConnected(void* context, MQTTAsync_successData* /*response*/)
{
    static_cast<SendTally*>(context)->connected.store(true);
}

void onPubConnectFailed(void* context, MQTTAsync_failureData* /*response*/)
{
    static_cast<SendTally*>(context)->connectFailed.store(true);
}

// All payloads are built before the first send, so building them does not slow the measured
// stream. A kind other than "outbound" or "nested" gives flat inbound documents.
std::vector<std::string> helperPayloads(const Options& o)
{
    if (o.kind == "outbound")
        return outboundPayloads(o.count);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(o.count));
    for (long i = 0; i < o.count; ++i)
        out.push_back(inboundPayload(o.kind == "nested", i));
    return out;
}

bool connectPublisher(MQTTAsync client, SendTally& tally)
{
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 60;
    conn.cleansession = 1;
    conn.onSuccess = onPubConnected;
    conn.onFailure = onPubConnectFailed;
    conn.context = &tally;
    // Success here means only that the request was accepted; the outcome arrives through the
    // callbacks. The wait therefore ends on either flag, and the connected flag is checked again
    // to tell success from failure or a timeout.
    if (MQTTAsync_connect(client, &conn) != MQTTASYNC_SUCCESS)
        return false;
    const Deadline deadline(10);
    return pollUntil([&] { return tally.connected.load() || tally.connectFailed.load(); }, deadline, 10)
        && tally.connected.load();
}

// Sends every payload as fast as the library accepts them; a refused send
// (its queue or in-flight window is full) is retried after a short pause.
SendOutcome sendAll(MQTTAsync client, const Options& o, const std::vector<std::string>& payloads, SendTally& tally,
    const Deadline& deadline)
{
    SendOutcome out;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSent;
    opts.onFailure = onSendFailed;
    opts.context = &tally;
    const int qos = o.qos.front();
    out.firstNs = nowNs();
    for (size_t i = 0; i < payloads.size();) {
        // Keeps at most o.window sends unconfirmed; 0 turns the limit off. With a window of 20, 50
        // sent and 30 completed, the next one waits. This pause is not counted as a refusal.
        if (o.window > 0 && static_cast<long>(i) - tally.completed.load() >= o.window) {
            sleepUs(5);
            continue;
        }
        const std::string& p = payloads[i];
        const int rc = MQTTAsync_send(client, o.topic.c_str(), static_cast<int>(p.size()), p.data(), qos, 0, &opts);
        if (rc == MQTTASYNC_SUCCESS) {
            ++i;
            continue;
        }
        // Counts attempts, not payloads: one refused three times adds 3. The index has not moved,
        // so the same payload is tried again and the order is kept.
        ++out.refused;
        if (deadline.passed())
            return out;
        sleepUs(20);
    }
    // The moment the library took the last payload; the sends may still be under way, and their
    // completion is tracked in the tally.
    out.acceptedNs = nowNs();
    out.ok = true;
    return out;
}

int runPahoPublisher(const Options& o, const std::vector<std::string>& payloads, const Deadline& deadline)
{
    SendTally tally;
    tally.target = static_cast<long>(payloads.size());
    MQTTAsync client = nullptr;
    if (MQTTAsync_create(&client, o.uri.c_str(), o.clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr)
            != MQTTASYNC_SUCCESS
        || !connectPublisher(client, tally)) {
        std::printf("PUBLISHER error=connect\n");
        return 2;
    }
    const SendOutcome sent = sendAll(client, o, payloads, tally, deadline);
    // Failed sends count as finished too, so 998 completed and 2 failed end the wait for 1000
    // instead of running into the deadline.
    const bool done = sent.ok
        && pollUntil(
            [&] { return tally.completed.load() + tally.failed.load() >= tally.target; }, deadline, o.timeLimit, 100);
    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    disc.timeout = 1000;
    MQTTAsync_disconnect(client, &disc);
    // Disconnecting is asynchronous; the pause gives the library's threads time to send it before
    // the client is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MQTTAsync_destroy(&client);
    printPublisherLine(done && tally.failed.load() == 0, payloads.size(), sent.refused, tally.failed.load(),
        sent.firstNs, sent.acceptedNs, tally.lastNs.load(), tally.firstFailure.load());
    // The exit status says only that every send was resolved. Failed sends show in the printed
    // line, whose first argument also requires that there were none.
    return done ? 0 : 2;
}

// What the publisher child reported.

} // namespace

// The deadline starts before the payloads are built, so building uses up part of the time limit.
// Any client name other than "paho" selects the raw writer, which is handed the payloads by move.
int runPublisher(const Options& o)
{
    const Deadline deadline(o.timeLimit);
    std::vector<std::string> payloads = helperPayloads(o);
    if (o.client == "paho")
        return runPahoPublisher(o, payloads, deadline);
    return runRawPublisher(o, std::move(payloads), deadline);
}

} // namespace e2e
