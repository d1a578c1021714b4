// The soak's fixture: the broker, the driver on fifty sessions, the host
// threads that drain and write its tags, and the faults. Its functions live
// in SoakFixture.cpp (configuration), SoakHosts.cpp (host threads) and
// SoakFaults.cpp (faults, settling and the figures at the end).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Feeders.h"
#include "Ledger.h"
#include "Observer.h"
#include "SoakPlan.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/NetFault.h"

namespace soak
{

// One host thread's call in progress, for the watchdog.
struct CallSlot {
    std::atomic<int64_t> startNs { 0 }; // the host thread; 0 between calls
    std::atomic<int> op { 0 }; // 0 readTagBuffer, 1 writeTag
};

class Soak : public DriverFixture
{
protected:
    void SetUp() override;

    void TearDown() override;

    // MQTT_SOAK_LOG names a file that receives the driver's whole log.
    void keepLog() const;

    static int pubMode(int i) { return i < 15 ? 0 : (i < 20 ? 1 : 2); }

    std::string config() const;

    static int tagIndex(const std::string& name);

    void resolveTags();

    // The broker logs each subscription it granted; numbers sent before the
    // driver's session existed at the broker would be nobody's.
    bool subscriptionsInPlace() const;

    static uint64_t connects(int s) { return g_sessions[s].connectCount.load(); }

    static uint64_t totalConnects();

    static std::array<uint64_t, kSessions> snapshot(bool lost);

    // Every session connected anew since `before`; the names of those that
    // were not within the bound, empty when all were.
    static std::string awaitReconnected(const std::array<uint64_t, kSessions>& before);

    void noteFault(const std::string& what);

    // SIGTERM: the persistent broker writes its sessions and queues, then
    // comes back on the same port. Its log (every packet) is emptied while
    // it is down, or a long run would fill the disk and slow every start.
    void restartBroker();

    // The port goes silent until every session noticed (or three
    // keep-alives and slack passed), and at least 1.5 keep-alives, so that
    // the broker drops its side of every driver connection too.
    void cutBroker();

    // Times one host call for the watchdog and the maximum.
    template <typename F> int timed(int slot, int op, F&& call)
    {
        CallSlot& s = slots_[slot];
        s.op.store(op);
        const int64_t begin = steadyNs();
        s.startNs.store(begin);
        const int rc = call();
        const int64_t took = steadyNs() - begin;
        s.startNs.store(0);
        int64_t seen = maxCallNs_.load();
        while (took > seen && !maxCallNs_.compare_exchange_weak(seen, took)) { }
        return rc;
    }

    void hostFault(const std::string& what);

    // Drains sessions id, id + kDrainThreads, ... An empty queue hands back
    // the tag's current value as the one entry, read after the queue was
    // taken, so it may be the value that an arrival queued meanwhile: the
    // next drain then hands the same value back as a queued entry. Any
    // entry of quality 0 therefore shows that its number arrived, but only
    // an entry of a drain that returned several can count as a redelivery.
    void drainThread(int id);

    void drainTag(int slot, int i, int t, std::vector<ExternTagData>& buf);

    // Writes sessions id, id + kWriteThreads, ... every tick: a counter into
    // "v", its square root into "w".
    void writeThread(int id);

    void watchdog();

    // Resident memory every kRssEvery, into storage reserved up front.
    void rssSampler(int seconds);

    void startHostThreads(int seconds);

    void stopWriters();

    void stopHostThreads();

    // The fault schedule: restarts every 20 to 60 s (a quarter of that in a
    // run under two minutes), a cut first at a fifth of the run (at most a
    // minute in) and then every four to six minutes; at least one of each.
    void runFaults(int seconds, std::mt19937& rng);

    // The feeding has stopped: what the broker acknowledged arrives, and
    // what is in flight is acknowledged. A backlog of redeliveries on a
    // loaded machine may take a while, so the wait lasts while the count
    // still moves, and ends when it stood still for kSettleBound.
    void settleInbound();

    // A last write of the marker into every publishing session's "v" must
    // reach the observer, whatever the session's publish mode.
    std::string markerMissing();

    double rssSlope(double* startKiB, double* endKiB);

    std::unique_ptr<NetFault> net_; // the test thread
    std::unique_ptr<MosquittoBroker> broker_; // the test thread (the broker dies with the thread that started it)
    std::array<Ledger, kSubSessions> ledgers_;

    Feeders feeders_ { ledgers_.data() };

    Observer observer_;

    // Filled by the test thread before any host thread starts; read-only afterwards.
    std::array<std::array<int, kSubTags>, kSubSessions> subTags_ {};

    std::array<std::array<int, kPubTags>, kPubSessions> pubTags_ {};

    SteadyClock::time_point began_ = SteadyClock::now(); // reset by the test thread before the run
    std::array<CallSlot, kHostThreads> slots_;

    std::atomic<int64_t> maxCallNs_ { 0 };

    std::atomic<bool> hosting_ { true };

    std::atomic<bool> writing_ { true };

    std::atomic<bool> watching_ { true };

    std::atomic<bool> watchdogFired_ { false };

    std::string watchdogText_; // the watchdog thread until it is joined
    std::atomic<int> hostFaults_ { 0 };

    std::mutex hostFaultMutex_;

    std::string hostFaultTexts_; // hostFaultMutex_
    std::vector<std::thread> hosts_; // the test thread
    std::vector<std::thread> writers_; // the test thread
    std::thread dog_; // the test thread
    std::thread sampler_; // the test thread
    std::mutex rssMutex_;

    std::vector<std::pair<double, double>> rss_; // rssMutex_ for reads; (seconds, KiB); the sampler appends
    double rssSpan_ = 0; // the test thread

    // The test thread only.
    std::atomic<int> restarts_ { 0 };

    std::atomic<int> cuts_ { 0 };

    int cutNoticed_ = 0;

    int faultFailures_ = 0;

    std::string faultTexts_;
};

} // namespace soak
