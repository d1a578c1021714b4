/*
 * Holds each session's unsent payloads in a store, on disk (spool) or in memory, and ties every
 * library send to a ticket from a fixed pool. `open` chooses the store and resets the replay
 * position, appends go through `storeLocked`, which changes to memory if the spool fails, and
 * `close` settles what is left. The library's reports come back through the ticket to the session
 * that owns it. Store, cursor and counts change together under `mutex_`.
 */
#include "OfflineSession.h"

#include "OfflineBuffer.h"
#include "OfflineSendCount.h"
#include "OfflineSpool.h"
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

// The ticket is the callback context, so it must stay taken until the library reports on this
// send. Topic and payload need to live only for the call, as the library copies them.
int pahoSend(MQTTAsync client, const OfflineEntry& entry, OfflineTicket* ticket)
{
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSendSuccess;
    opts.onFailure = onSendFailure;
    opts.context = ticket;
    return MQTTAsync_send(client, entry.topic.c_str(), static_cast<int>(entry.payload.size()), entry.payload.data(),
        entry.qos, entry.retain, &opts);
}

// Static: a report the library delivers late still finds its session.
OfflineSession g_offlineSessions[kMaxSessions];

} // namespace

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
    // Payload bytes only; topic and protocol overhead are not included.
    countUp(session.counters.bytesOut, entry.payload.size());
}

OfflineSession& offlineSession(int index) { return g_offlineSessions[index]; }

OfflineSession::OfflineSession()
    : send_(pahoSend)
{
    // `free_` never holds more than the pool's tickets, so returning one needs no allocation.
    // Filling it backwards makes `tickets_[0]` the first one taken.
    free_.reserve(kReplayWindow);
    reported_.reserve(kReplayWindow);
    for (int i = kReplayWindow - 1; i >= 0; --i) {
        tickets_[i].owner = this;
        free_.push_back(&tickets_[i]);
    }
}

// Expects the state `close` leaves, with `store_` null: a store still present would be kept when
// no spool is opened.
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
            // A spool can open and still report a problem, so this is a warning and the spool is
            // used.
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
    // A spool may hold payloads of an earlier run. If its newest number is 12, `lastSeq_` 12
    // against cursor 0 makes them count as waiting at once.
    lastSeq_ = store_->backSeq();
    publishCountsLocked();
    // Set last, so whoever sees it true finds the store and counters ready; `close` clears it
    // before taking the store down.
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
    // Spooled payloads stay on disk for the next start and are not counted as dropped; those in
    // memory are lost here and are.
    if (spool_) {
        store_->flush(true);
        if (left > 0)
            gLogger.info("[Session %s] offline spool keeps %zu payloads for the next start", name, left);
    } else if (left > 0) {
        gLogger.warn("[Session %s] offline buffer: %zu buffered payloads dropped at stop", name, left);
        counters_.dropped.fetch_add(left);
    }
    store_.reset();
    // `open` does not refill the pool, so tickets still out must return here or the next run would
    // have a smaller window.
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

// Sends in flight at any QoS use up the same window. If the QoS 2 window were 10 and 12 tickets
// were out, the result is 0; a plain subtraction would wrap to a huge unsigned number.
size_t OfflineSession::roomLocked(int qos) const
{
    const size_t window = static_cast<size_t>(qos == 2 ? kReplayWindowQos2 : kReplayWindow);
    const size_t inFlight = static_cast<size_t>(kReplayWindow) - free_.size();
    return inFlight >= window ? 0 : window - inFlight;
}

void OfflineSession::publishCountsLocked() { counters_.bufferedNow.store(store_ ? store_->count() : 0); }

// Call only while `store_` is the spool, since the cast is unchecked. `storeLocked` ensures it:
// the memory buffer always reports an entry as stored.
void OfflineSession::fallBackToMemoryLocked()
{
    auto* spool = static_cast<OfflineSpool*>(store_.get());
    gLogger.warn("[Session %s] offline spool unusable: %s; buffering in memory", settings_.name.c_str(),
        spool->problem().c_str());
    std::vector<OfflineEntry> kept = store_->takeAll();
    auto memory = std::make_unique<OfflineBuffer>(settings_.maxCount, kOfflineMemoryBytes);
    // Appending renumbers from 1, so spool entries 41, 42 and 43 become 1, 2 and 3. The memory
    // bounds may hold less than the spool did; the oldest then fall out and are counted as
    // dropped.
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

// An entry the failed spool refused is tried once more, in the memory buffer that replaced it.
// `append` writes the number into `entry`, so after a retry `lastSeq_` follows the new numbering.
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
