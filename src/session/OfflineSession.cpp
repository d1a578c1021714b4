#include "OfflineSession.h"

#include <algorithm>

#include "OfflineBuffer.h"
#include "OfflineSpool.h"
#include "SessionWake.h"
#include "config/MqttGlobals.h"

namespace
{

void onSendSuccess(void* context, MQTTAsync_successData* /*response*/)
{
    auto* ticket = static_cast<OfflineTicket*>(context);
    ticket->owner->onDelivered(ticket);
}

void onSendFailure(void* context, MQTTAsync_failureData* /*response*/)
{
    auto* ticket = static_cast<OfflineTicket*>(context);
    ticket->owner->onFailed(ticket);
}

int pahoSend(MQTTAsync client, const OfflineEntry& entry, OfflineTicket* ticket)
{
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSendSuccess;
    opts.onFailure = onSendFailure;
    opts.context = ticket;
    return MQTTAsync_send(client, entry.topic.c_str(), static_cast<int>(entry.payload.size()), entry.payload.data(),
        entry.qos, entry.retain, &opts);
}

// The session's traffic counters for one send of the buffer, on the thread
// that made it (publishing or session thread), beside the library call: a
// payload counts once whichever thread sends it. A send the library refused
// is a refusal even though its entry stays buffered; a payload buffered
// while disconnected is not one, it is not lost.
void countSend(MqttSessionInfo& session, const OfflineEntry& entry, int rc)
{
    if (rc != MQTTASYNC_SUCCESS) {
        countUp(session.counters.publishRefusals);
        return;
    }
    countUp(session.publishCount);
    countUp(session.counters.bytesOut, entry.payload.size());
}

// Static: a report the library delivers late still finds its session.
OfflineSession g_offlineSessions[kMaxSessions];

} // namespace

OfflineSession& offlineSession(int index) { return g_offlineSessions[index]; }

OfflineSession::OfflineSession()
    : send_(pahoSend)
{
    free_.reserve(kReplayWindow);
    reported_.reserve(kReplayWindow);
    for (int i = kReplayWindow - 1; i >= 0; --i) {
        tickets_[i].owner = this;
        free_.push_back(&tickets_[i]);
    }
}

void OfflineSession::open(const OfflineSettings& settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    counters_.reset();
    cursor_ = 0;
    highestSent_ = 0;
    droppedUnreported_ = 0;
    refusalLogged_ = false;
    failedReports_ = 0;
    spool_ = false;
    const char* name = settings_.name.c_str();
    if (!settings_.spoolDir.empty()) {
        std::string problem;
        auto spool = OfflineSpool::open(
            settings_.spoolDir, settings_.clientId, settings_.maxCount, kOfflineSpoolBytes, problem);
        if (spool) {
            if (!problem.empty())
                gLogger.warn("[Session %s] offline spool: %s", name, problem.c_str());
            gLogger.info(
                "[Session %s] offline spool '%s' holds %zu payloads", name, spool->path().c_str(), spool->count());
            store_ = std::move(spool);
            spool_ = true;
        } else {
            gLogger.warn("[Session %s] offline spool unusable: %s; buffering in memory", name, problem.c_str());
        }
    }
    if (!store_)
        store_.reset(new OfflineBuffer(settings_.maxCount, kOfflineMemoryBytes));
    lastSeq_ = store_->backSeq();
    publishCountsLocked();
    open_.store(true);
}

void OfflineSession::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_)
        return;
    open_.store(false);
    sweepLocked();
    const char* name = settings_.name.c_str();
    if (droppedUnreported_ > 0)
        gLogger.warn("[Session %s] offline buffer full: dropped %llu oldest payloads", name,
            static_cast<unsigned long long>(droppedUnreported_));
    droppedUnreported_ = 0;
    const size_t left = store_->count();
    if (spool_) {
        store_->flush(true);
        if (left > 0)
            gLogger.info("[Session %s] offline spool keeps %zu payloads for the next start", name, left);
    } else if (left > 0) {
        gLogger.warn("[Session %s] offline buffer: %zu buffered payloads dropped at stop", name, left);
        counters_.dropped.fetch_add(left);
    }
    store_.reset();
    for (auto& t : tickets_)
        if (t.inUse)
            releaseTicket(&t);
    reported_.clear();
    counters_.bufferedNow = 0;
}

std::string OfflineSession::storeKind() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_)
        return std::string();
    return spool_ ? "spool" : "memory";
}

OfflineTicket* OfflineSession::takeTicket()
{
    if (free_.empty())
        return nullptr;
    OfflineTicket* t = free_.back();
    free_.pop_back();
    t->inUse = true;
    return t;
}

void OfflineSession::releaseTicket(OfflineTicket* t)
{
    t->inUse = false;
    t->seq = 0;
    t->fromBuffer = false;
    free_.push_back(t);
}

bool OfflineSession::hasWaitingLocked() const { return lastSeq_ > cursor_; }

size_t OfflineSession::roomLocked(int qos) const
{
    const size_t window = static_cast<size_t>(qos == 2 ? kReplayWindowQos2 : kReplayWindow);
    const size_t inFlight = static_cast<size_t>(kReplayWindow) - free_.size();
    return inFlight >= window ? 0 : window - inFlight;
}

void OfflineSession::publishCountsLocked() { counters_.bufferedNow.store(store_ ? store_->count() : 0); }

void OfflineSession::fallBackToMemoryLocked()
{
    auto* spool = static_cast<OfflineSpool*>(store_.get());
    gLogger.warn("[Session %s] offline spool unusable: %s; buffering in memory", settings_.name.c_str(),
        spool->problem().c_str());
    std::vector<OfflineEntry> kept = store_->takeAll();
    auto memory = std::make_unique<OfflineBuffer>(settings_.maxCount, kOfflineMemoryBytes);
    for (OfflineEntry& e : kept) {
        const OfflineAppend r = memory->append(e);
        counters_.dropped.fetch_add(r.dropped);
        droppedUnreported_ += r.dropped;
    }
    store_ = std::move(memory);
    spool_ = false;
    // The entries have new numbers: sends awaiting a report no longer name
    // an entry, and replay starts again from the oldest.
    for (auto& t : tickets_)
        if (t.inUse)
            t.seq = 0;
    cursor_ = 0;
    highestSent_ = 0;
    lastSeq_ = store_->backSeq();
}

void OfflineSession::storeLocked(OfflineEntry& entry)
{
    OfflineAppend r = store_->append(entry);
    if (!r.stored && store_->failed()) {
        fallBackToMemoryLocked();
        r = store_->append(entry);
    }
    counters_.dropped.fetch_add(r.dropped);
    droppedUnreported_ += r.dropped;
    lastSeq_ = entry.seq;
}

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

void OfflineSession::onDelivered(OfflineTicket* ticket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reported_.push_back(ticket);
    }
    wakeSession(settings_.sessionIndex);
}

void OfflineSession::onFailed(OfflineTicket* ticket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ticket->inUse)
            return;
        ++failedReports_;
        releaseTicket(ticket);
    }
    wakeSession(settings_.sessionIndex);
}

size_t OfflineSession::sweepLocked()
{
    if (!store_)
        return 0;
    const size_t recorded = reported_.size();
    for (OfflineTicket* t : reported_) {
        if (!t->inUse)
            continue;
        if (t->seq != 0 && store_->erase(t->seq) && t->fromBuffer)
            counters_.replayed.fetch_add(1);
        releaseTicket(t);
    }
    reported_.clear();
    // A send the library reported failed left its entry behind the cursor:
    // once nothing is in flight, replay goes back to the oldest entry.
    if (failedReports_ > 0 && free_.size() == static_cast<size_t>(kReplayWindow)) {
        failedReports_ = 0;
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
