// The offline buffer of one publishing session: while the session cannot
// publish, its payloads go into a store (memory or spool); once connected,
// the session thread replays them oldest first, with at most
// kReplayWindow sends awaiting the library's report, before any newer payload.
//
// Every payload of a buffering session goes through the store: a payload
// that can go out at once (connected, nothing older waiting, room in the
// window) is sent on the publishing thread and stays in the store until the
// library reports it delivered (QoS 1: PUBACK, QoS 2: PUBCOMP, QoS 0:
// written), so a payload in flight when the connection drops is sent again
// on the next connection (at least once; such sends are counted in
// OfflineCounters::resent).
//
// Threads and locks: publish() runs on the publishing thread under the
// session's clientMutex; pump(), sweep(), tick(), connectionEnded(), open()
// and close() on the session's own thread; the send reports on client-library
// threads. mutex_ guards the store, the window and the cursor; it is taken
// after clientMutex, never held while calling into the client library, and
// the library's report callbacks take nothing else.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OfflineCounters.h"
#include "OfflineEntry.h"
#include "OfflineStore.h"
#include "config/MqttRecords.h"

constexpr int kReplayWindow = 256; // sends awaiting a report, per session
// At QoS 2 the broker holds each message until its release, and mosquitto
// drops a client that has more than its max_inflight_messages (20 by
// default) of them open; the window stays below that.
constexpr int kReplayWindowQos2 = 16;
constexpr size_t kOfflineMemoryBytes = 64u << 20; // byte bound of a memory buffer
constexpr size_t kOfflineSpoolBytes = 1024u << 20; // byte bound of a spool

struct OfflineSettings {
    int sessionIndex = -1;
    std::string name; // for the log
    std::string clientId; // names the spool file
    size_t maxCount = 0; // > 0
    int qos = 0; // the session's; sizes the window
    std::string spoolDir; // empty: memory
};

class OfflineSession;

// What publish() did with a payload.
enum class OfflinePublish {
    NotOpen, // the buffer is closed: the caller publishes as without one
    Sent, // handed to the client library at once (it stays buffered until delivered)
    Buffered, // waits in the buffer for the session thread to send it
};

// One send awaiting its report; its address is the library's context.
struct OfflineTicket {
    OfflineSession* owner = nullptr;
    uint64_t seq = 0; // 0: orphaned (its entry moved to another store)
    bool fromBuffer = false;
    bool inUse = false;
};

// Sends one entry; MQTTASYNC_SUCCESS or the library's code. The default
// hands it to MQTTAsync_send with the ticket as context.
using OfflineSendFn = int (*)(MQTTAsync client, const OfflineEntry& entry, OfflineTicket* ticket);

class OfflineSession
{
public:
    OfflineSession();
    OfflineSession(const OfflineSession&) = delete;
    OfflineSession& operator=(const OfflineSession&) = delete;

    // Session thread, before its first connection: opens the spool, or a
    // memory buffer when there is no folder or the spool cannot be used
    // (logged). Resets the counters.
    void open(const OfflineSettings& settings);
    // Session thread, after its last teardown: a spool is committed and kept,
    // a memory buffer that still holds entries is dropped and logged.
    void close();
    bool isOpen() const { return open_.load(); }

    // Publishing thread, under the session's clientMutex. `client` is the
    // connected handle, or null while the session cannot publish. A send
    // counts in `session`'s published, bytesOut and publishRefusals, as
    // every send of the buffer does (pump included), and nowhere else.
    OfflinePublish publish(MqttSessionInfo& session, OfflineEntry& entry, MQTTAsync client);

    // Publishing thread, before it takes clientMutex: when older entries
    // wait to be sent, appends `entry` behind them and wakes the session
    // thread (true); a host write thus never waits for a send of the
    // replay. False when nothing waits or the buffer is closed: the caller
    // goes on to publish() under clientMutex.
    bool queueBehindBacklog(OfflineEntry& entry);

    // Session thread, connected: records reports, then sends waiting entries
    // while the window has room, taking clientMutex for each send. The
    // number of reports recorded and entries sent (0: nothing moved).
    size_t pump(MqttSessionInfo& session);
    // True when entries wait to be sent and the window has room, or reports
    // wait to be recorded.
    bool hasWork() const;
    // Session thread: records the reports that arrived; commits a spool
    // batch that is due. Also while disconnected.
    void tick();
    // Session thread, after the client was destroyed: the sends still
    // awaiting a report are void, so replay starts again from the oldest entry.
    void connectionEnded();

    const OfflineCounters& counters() const { return counters_; }
    // Which store is in use: "memory", "spool" or "" when closed.
    std::string storeKind() const;

    // The library's reports (any thread).
    void onDelivered(OfflineTicket* ticket);
    void onFailed(OfflineTicket* ticket);

    void setSendFn(OfflineSendFn fn) { send_ = fn; }

private:
    OfflineTicket* takeTicket();
    void releaseTicket(OfflineTicket* t);
    size_t sweepLocked();
    void storeLocked(OfflineEntry& entry);
    void fallBackToMemoryLocked();
    void publishCountsLocked();
    bool hasWaitingLocked() const;
    size_t roomLocked(int qos) const; // sends the window still takes at this QoS

    // Everything below except open_, counters_ and send_ is guarded by
    // mutex_. The store is owned here, opened and closed by the session
    // thread; settings_ is written by open() before any send, so the report
    // callbacks read sessionIndex after they have taken mutex_ once.
    mutable std::mutex mutex_;
    std::unique_ptr<OfflineStore> store_;
    bool spool_ = false;
    OfflineSettings settings_;
    std::atomic<bool> open_ { false }; // any thread; set last by open(), cleared first by close()
    // Tickets live as long as the object (static storage), so a report that
    // comes late still points at valid memory; the window owns the free ones.
    OfflineTicket tickets_[kReplayWindow];
    std::vector<OfflineTicket*> free_;
    std::vector<OfflineTicket*> reported_; // delivered, not yet recorded
    int failedReports_ = 0; // sends the library reported failed, since the last sweep
    uint64_t cursor_ = 0; // highest seq sent on this connection
    uint64_t highestSent_ = 0; // highest seq ever sent from this store
    uint64_t lastSeq_ = 0; // highest seq appended
    uint64_t droppedUnreported_ = 0; // dropped since the last warning
    bool refusalLogged_ = false;
    OfflineCounters counters_; // written under mutex_, read by anyone
    OfflineSendFn send_; // set before open(); tests replace it
};

// The offline buffer of session position `index` (0 <= index < kMaxSessions).
OfflineSession& offlineSession(int index);
