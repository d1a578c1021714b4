/*
 * Moves entries from the store to the client library and removes them once delivered. pump()
 * sweeps the queued reports, reads a batch after cursor_ under mutex_, lets go of it and sends
 * entry by entry, checking connection and cursor anew before each. A send advances cursor_ but
 * leaves the entry stored until sweepLocked() sees its report. tick() and connectionEnded() run
 * the same sweep, so delivered entries leave the store also while nothing is sent.
 */
#include <algorithm>

#include "OfflineSendCount.h"
#include "OfflineSession.h"
#include "OfflineSpool.h"
#include "config/MqttGlobals.h"

size_t OfflineSession::sweepLocked()
{
    if (!store_)
        return 0;
    const size_t recorded = reported_.size();
    for (OfflineTicket* t : reported_) {
        // The ticket may have been released since it was queued; it is passed over so that it is
        // not released twice.
        if (!t->inUse)
            continue;
        // erase() returns false for an entry the bound has already dropped, so that one does not
        // count as replayed.
        if (t->seq != 0 && store_->erase(t->seq) && t->fromBuffer)
            counters_.replayed.fetch_add(1);
        releaseTicket(t);
    }
    reported_.clear();
    // A send the library reported failed left its entry behind the cursor:
    // once nothing is in flight, replay goes back to the oldest entry.
    if (failedReports_ > 0 && free_.size() == static_cast<size_t>(kReplayWindow)) {
        failedReports_ = 0;
        // With cursor_ at 12 and 9 the oldest entry left, cursor_ becomes 8 and the next pump
        // starts at 9. Going back earlier would repeat sends whose report is still on its way.
        const uint64_t front = store_->frontSeq();
        if (front != 0 && front <= cursor_)
            cursor_ = front - 1;
    }
    if (spool_) {
        const uint64_t damaged = static_cast<OfflineSpool*>(store_.get())->takeDamaged();
        if (damaged > 0)
            gLogger.warn("[Session %s] offline spool: %llu damaged entries skipped", settings_.name.c_str(),
                static_cast<unsigned long long>(damaged));
        if (store_->failed())
            fallBackToMemoryLocked();
    }
    publishCountsLocked();
    return recorded;
}

void OfflineSession::tick()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sweepLocked();
    if (store_)
        store_->flush(false);
}

bool OfflineSession::hasWork() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_)
        return false;
    return !reported_.empty() || (hasWaitingLocked() && roomLocked(settings_.qos) > 0);
}

void OfflineSession::connectionEnded()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The sweep comes before the tickets are released: a delivery reported just before the end
    // still removes its entry, which would otherwise go out again.
    sweepLocked();
    for (auto& t : tickets_)
        if (t.inUse)
            releaseTicket(&t);
    failedReports_ = 0;
    cursor_ = 0;
    refusalLogged_ = false;
}

size_t OfflineSession::pump(MqttSessionInfo& session)
{
    std::vector<OfflineEntry> batch;
    size_t moved = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        moved = sweepLocked();
        if (!store_)
            return moved;
        if (droppedUnreported_ > 0) {
            gLogger.warn("[Session %s] offline buffer full: dropped %llu oldest payloads during the outage",
                settings_.name.c_str(), static_cast<unsigned long long>(droppedUnreported_));
            droppedUnreported_ = 0;
        }
        if (!hasWaitingLocked() || roomLocked(settings_.qos) == 0)
            return moved;
        store_->readAfter(cursor_, roomLocked(settings_.qos), batch);
        if (spool_ && store_->failed()) {
            fallBackToMemoryLocked();
            return moved + 1; // the next pump reads the memory copy
        }
        if (batch.empty()) {
            cursor_ = lastSeq_; // nothing left beyond the cursor (a spool's gaps)
            return moved;
        }
    }
    for (const OfflineEntry& e : batch) {
        // Taken for each entry, not for the batch, so publish() can get in between two sends;
        // client and connected may change in that gap and are read again.
        MutexLock clientLock(session.clientMutex);
        MQTTAsync client = session.client.load();
        if (client == nullptr || !session.connected.load())
            return moved;
        OfflineTicket* ticket = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The entry may have been dropped by the bound meanwhile, or the
            // store replaced; the cursor must still stand right before it.
            if (!store_ || e.seq <= cursor_ || e.seq < store_->frontSeq() || roomLocked(e.qos) == 0)
                return moved;
            ticket = takeTicket();
            ticket->seq = e.seq;
            ticket->fromBuffer = true;
            // highestSent_ outlives the connection: if it is 20 and replay restarts at 15, entries
            // 15 to 20 count as resent and 21 does not.
            if (e.seq <= highestSent_)
                counters_.resent.fetch_add(1);
            highestSent_ = std::max(highestSent_, e.seq);
            cursor_ = e.seq;
        }
        const int rc = send_(client, e, ticket);
        countSend(session, e, rc);
        if (rc == MQTTASYNC_SUCCESS) {
            ++moved;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        releaseTicket(ticket);
        cursor_ = e.seq - 1;
        if (!refusalLogged_) {
            refusalLogged_ = true;
            gLogger.warn(
                "[Session %s] replay to '%s' refused rc=%d; retried", settings_.name.c_str(), e.topic.c_str(), rc);
        }
        return moved;
    }
    return moved;
}
