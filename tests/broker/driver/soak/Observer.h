// The persistent subscriber that watches every publishing session of the soak.
#pragma once

#include <MQTTAsync.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "SoakPlan.h"
#include "support/PersistentClient.h"

namespace soak
{

// Watches every outbound topic through one persistent session and keeps
// only counts and whether the final marker value arrived.
class Observer
{
public:
    bool connect(const std::string& uri)
    {
        return client_.connect(uri, "soak-observer", this, &Observer::onMessage, &Observer::onConnected)
            && waitUntil([this] { return subscribed_.load() > 0; }, 5s);
    }
    void destroy() { client_.destroy(); }

    long long count(int i) const { return counts_[i].load(); }
    bool markerSeen(int i) const { return marker_[i].load(); }
    long long total() const
    {
        long long n = 0;
        for (const auto& c : counts_)
            n += c.load();
        return n;
    }

private:
    // The library's threads. The broker keeps the subscription of a
    // persistent session; subscribing again on each connection costs nothing.
    static void onConnected(void* context, char*)
    {
        auto* self = static_cast<Observer*>(context);
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        if (MQTTAsync_subscribe(self->client_.handle(), "soak/out/#", 1, &opts) == 0)
            self->subscribed_.fetch_add(1);
    }

    static int onMessage(void* context, char* topic, int, MQTTAsync_message* m)
    {
        auto* self = static_cast<Observer*>(context);
        const int i = std::atoi(topic + std::strlen("soak/out/"));
        if (i >= 0 && i < kPubSessions) {
            self->counts_[i].fetch_add(1);
            const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
            if (payload.find("\"v\":987654") != std::string::npos)
                self->marker_[i].store(true);
        }
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        return 1;
    }

    PersistentClient client_; // the test thread
    std::atomic<int> subscribed_ { 0 }; // the library's threads
    std::array<std::atomic<long long>, kPubSessions> counts_ {}; // the library's receive thread
    std::array<std::atomic<bool>, kPubSessions> marker_ {}; // the library's receive thread
};

} // namespace soak
