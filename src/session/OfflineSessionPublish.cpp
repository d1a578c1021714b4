/*
 * Stores a new payload first and only then sends it or leaves it waiting, so a refused send needs
 * little more than a step back of cursor_. The choice and the ticket are made under mutex_, which
 * is released before send_ runs and before the session thread is woken. queueBehindBacklog() is
 * the earlier try: it takes the entry only when others wait, and otherwise leaves it to publish().
 */
#include <algorithm>

#include "OfflineSendCount.h"
#include "OfflineSession.h"
#include "SessionWake.h"
#include "config/MqttGlobals.h"

OfflinePublish OfflineSession::publish(MqttSessionInfo& session, OfflineEntry& entry, MQTTAsync client)
{
    OfflineTicket* ticket = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!store_)
            return OfflinePublish::NotOpen;
        const bool sendNow = client != nullptr && !hasWaitingLocked() && roomLocked(entry.qos) > 0;
        storeLocked(entry);
        if (sendNow) {
            ticket = takeTicket();
            ticket->seq = entry.seq;
            cursor_ = entry.seq;
            highestSent_ = std::max(highestSent_, entry.seq);
        } else {
            counters_.bufferedTotal.fetch_add(1);
        }
        publishCountsLocked();
    }
    if (ticket == nullptr) {
        if (client != nullptr)
            wakeSession(settings_.sessionIndex); // connected: its thread sends it after the older ones
        return OfflinePublish::Buffered;
    }
    const int rc = send_(client, entry, ticket);
    countSend(session, entry, rc);
    if (rc == MQTTASYNC_SUCCESS)
        return OfflinePublish::Sent;
    std::lock_guard<std::mutex> lock(mutex_);
    // Still under clientMutex: no other send moved the cursor meanwhile.
    releaseTicket(ticket);
    // With seq 8 refused, cursor_ goes back to 7, and the next readAfter(7) in pump() starts at 8
    // again.
    cursor_ = entry.seq - 1;
    counters_.bufferedTotal.fetch_add(1);
    if (!refusalLogged_) {
        refusalLogged_ = true;
        gLogger.warn("[Session %s] publish to '%s' refused rc=%d; buffered for replay", settings_.name.c_str(),
            entry.topic.c_str(), rc);
    }
    return OfflinePublish::Buffered;
}

bool OfflineSession::queueBehindBacklog(OfflineEntry& entry)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!store_ || !hasWaitingLocked())
            return false;
        storeLocked(entry);
        counters_.bufferedTotal.fetch_add(1);
        publishCountsLocked();
    }
    wakeSession(settings_.sessionIndex);
    return true;
}
