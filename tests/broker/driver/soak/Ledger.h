// The fate of every number sent on one inbound topic, and the totals over
// all of them.
#pragma once

#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "SoakPlan.h"

namespace soak
{

struct LedgerTotals {
    long long sent = 0;
    long long acked = 0;
    long long received = 0; // distinct numbers that reached the "seq" tag
    long long dup = 0; // deliveries of a number the "seq" tag already had
    long long lost = 0; // acknowledged numbers missing from at least one tag
    long long unacked = 0; // never acknowledged: the publisher's loss, not the driver's
    long long phantom = 0; // values that were never sent
    long long refused = 0; // numbers the library refused to send
};

// The fate of every number sent on one topic. Only numbers not yet
// accounted for are kept, so its size stays bounded over any run length.
// Touched by the feeder's reader thread (sent, refused, acked), one draining
// host thread (received, retire) and the test thread at the end; mutex_
// guards everything.
class Ledger
{
public:
    void setTopic(std::string topic) { topic_ = std::move(topic); }

    // Numbers come in order. One that arrived before its line was read
    // already has its entry.
    void sent(long long seq, int64_t nowMs)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seq < base_)
            return;
        extendTo(seq, nowMs);
        entry(seq)->announced = true;
        ++totals_.sent;
    }

    // The library refused the message just recorded. Its number is not
    // used again: a refusal does not prove that nothing went out.
    void refused(long long seq)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Entry* e = entry(seq))
            e->refused = true;
        --totals_.sent;
        ++totals_.refused;
    }

    void acked(long long seq)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Entry* e = entry(seq)) {
            totals_.acked += e->acked ? 0 : 1;
            e->acked = true;
            return;
        }
        // Judged unacknowledged already: if it never arrived either, it is
        // lost, unless the count is closed and nothing is drained any more.
        if (!closed_ && unackedMissing_.erase(seq) != 0) {
            ++totals_.acked;
            --totals_.unacked;
            recordLoss(seq, "acknowledged over 120 s after it was sent, never delivered");
        }
    }

    // `queued`: the entry came from a drain of several, so it is an arrival
    // of its own and a repeat of a number is a redelivery. Otherwise it may
    // be the current value handed back again, which only shows arrival.
    void received(int tag, long long seq, bool queued)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The feeder's line for a number may be read after the driver has
        // it; a number far beyond the last one announced was never sent.
        const long long end = base_ + static_cast<long long>(window_.size());
        if (seq < 1 || seq >= end + kEarlyArrivals) {
            recordPhantom(tag, seq, queued ? " queued" : " current");
            return;
        }
        extendTo(seq, steadyMs());
        if (Entry* e = entry(seq)) {
            const bool again = e->recv[tag] != 0;
            if (tag == 0 && (!again || queued))
                countSeqArrival(again);
            e->recv[tag] = static_cast<uint8_t>(std::min(e->recv[tag] + 1, 255));
            return;
        }
        lateArrival(tag, seq, queued);
    }

    // Accounts for the oldest numbers that are complete or old enough;
    // `all` judges everything left (the end of the run).
    void retire(int64_t nowMs, bool all)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = closed_ || all;
        while (!window_.empty()) {
            const Entry& e = window_.front();
            if ((!complete(e) || !e.announced) && !all && nowMs - e.sentMs < kRetireAfterMs)
                break;
            judge(base_, e);
            window_.pop_front();
            ++base_;
        }
    }

    // Acknowledged numbers still waiting for a tag, and sent ones still unacknowledged.
    std::pair<size_t, size_t> pending() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t undelivered = 0, unacked = 0;
        for (const Entry& e : window_) {
            undelivered += e.acked && !complete(e);
            unacked += e.announced && !e.acked && !e.refused;
        }
        return { undelivered, unacked };
    }

    LedgerTotals totals() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return totals_;
    }

    std::string losses() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lossText_;
    }

private:
    struct Entry {
        int64_t sentMs;
        bool announced; // the feeder said it sent the number
        bool acked;
        bool refused; // by the library when sent; missing then is no loss
        std::array<uint8_t, kSubTags> recv;
    };

    // Arrivals that may precede their numbers' lines.
    static constexpr long long kEarlyArrivals = 10000;

    void extendTo(long long seq, int64_t nowMs)
    {
        while (base_ + static_cast<long long>(window_.size()) <= seq)
            window_.push_back(Entry { nowMs, false, false, false, {} });
    }

    void recordPhantom(int tag, long long seq, const char* how)
    {
        if (++totals_.phantom <= kLoggedLosses)
            lossText_
                += "  topic " + topic_ + " tag " + kSubPaths[tag] + ": " + std::to_string(seq) + how + ", never sent\n";
    }

    static bool complete(const Entry& e)
    {
        return e.acked && std::all_of(e.recv.begin(), e.recv.end(), [](uint8_t n) { return n > 0; });
    }

    Entry* entry(long long seq)
    {
        if (seq < base_ || seq >= base_ + static_cast<long long>(window_.size()))
            return nullptr;
        return &window_[static_cast<size_t>(seq - base_)];
    }

    void countSeqArrival(bool again)
    {
        if (again)
            ++totals_.dup;
        else
            ++totals_.received;
    }

    // A number already judged: complete before (a redelivery), lost, or
    // unacknowledged and missing. The first late sign of a missing one is
    // its arrival; the current value handed back again is no sign at all.
    void lateArrival(int tag, long long seq, bool queued)
    {
        if (lost_.erase(seq) + unackedMissing_.erase(seq) != 0) {
            totals_.received += tag == 0;
            return;
        }
        if (tag == 0 && queued)
            ++totals_.dup;
    }

    void judge(long long seq, const Entry& e)
    {
        const bool any = std::any_of(e.recv.begin(), e.recv.end(), [](uint8_t n) { return n > 0; });
        if (!e.announced) {
            for (int t = 0; t < kSubTags; ++t)
                if (e.recv[t] != 0)
                    recordPhantom(t, seq, " received");
            return;
        }
        if (!e.acked) {
            if (e.refused)
                return;
            ++totals_.unacked;
            if (!any)
                unackedMissing_.insert(seq);
            return;
        }
        if (complete(e))
            return;
        std::string missing;
        for (int t = 0; t < kSubTags; ++t)
            if (e.recv[t] == 0)
                missing += std::string(missing.empty() ? "" : ",") + kSubPaths[t];
        recordLoss(seq, "acknowledged, missing from tag(s) " + missing);
    }

    void recordLoss(long long seq, const std::string& why)
    {
        ++totals_.lost;
        lost_.insert(seq);
        if (totals_.lost <= kLoggedLosses)
            lossText_ += "  topic " + topic_ + " seq " + std::to_string(seq) + ": " + why + "\n";
    }

    std::string topic_; // set by the test thread before any other thread starts
    bool closed_ = false; // mutex_; the final count is made
    mutable std::mutex mutex_;
    long long base_ = 1; // mutex_; the number of window_.front()
    std::deque<Entry> window_; // mutex_
    std::set<long long> lost_; // mutex_; expected to stay empty; left on a late arrival
    std::set<long long> unackedMissing_; // mutex_; rare: unacknowledged for 120 s and never seen
    LedgerTotals totals_; // mutex_
    std::string lossText_; // mutex_
};

} // namespace soak
