#include "SoakFixture.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "config/MqttGlobals.h"
#include "support/Process.h"

namespace soak
{

void Soak::noteFault(const std::string& what)
{
    std::printf("fault at %.0f s: %s\n", secondsSince(began_), what.c_str());
    std::fflush(stdout);
    ++faultFailures_;
    faultTexts_ += what + "\n";
}

// SIGTERM: the persistent broker writes its sessions and queues, then
// comes back on the same port. Its log (every packet) is emptied while
// it is down, or a long run would fill the disk and slow every start.
void Soak::restartBroker()
{
    const auto before = snapshot(false);
    broker_->stop();
    if (truncate((broker_->dir() + "/mosquitto.log").c_str(), 0) != 0)
        std::printf("could not empty the broker log\n");
    if (!broker_->start()) {
        noteFault("broker did not start again: " + broker_->lastError());
        return;
    }
    ++restarts_;
    const std::string missing = awaitReconnected(before);
    if (!missing.empty())
        noteFault("restart " + std::to_string(restarts_) + ": not reconnected: " + missing);
}

// The port goes silent until every session noticed (or three
// keep-alives and slack passed), and at least 1.5 keep-alives, so that
// the broker drops its side of every driver connection too.
void Soak::cutBroker()
{
    const auto connectsBefore = snapshot(false);
    const auto lostBefore = snapshot(true);
    const auto cutAt = SteadyClock::now();
    if (!net_->cut(broker_->port())) {
        noteFault("cut failed: " + net_->error());
        return;
    }
    auto allNoticed = [&] {
        for (int s = 0; s < kSessions; ++s)
            if (g_sessions[s].lostCount.load() == lostBefore[s])
                return false;
        return true;
    };
    waitUntil(allNoticed, 3 * kKeepAlive + 10s);
    const auto minimum = cutAt + 2 * kKeepAlive;
    if (SteadyClock::now() < minimum)
        std::this_thread::sleep_until(minimum);
    int noticed = 0;
    for (int s = 0; s < kSessions; ++s)
        noticed += g_sessions[s].lostCount.load() != lostBefore[s];
    if (!net_->heal(broker_->port())) {
        noteFault("heal failed: " + net_->error());
        return;
    }
    ++cuts_;
    cutNoticed_ += noticed;
    std::printf("cut %d: %.1f s silent, %d of %d sessions noticed before the heal\n", cuts_.load(), secondsSince(cutAt),
        noticed, kSessions);
    std::fflush(stdout);
    const std::string missing = awaitReconnected(connectsBefore);
    if (!missing.empty())
        noteFault("cut " + std::to_string(cuts_) + ": not reconnected: " + missing);
}

// The fault schedule: restarts every 20 to 60 s (a quarter of that in a
// run under two minutes), a cut first at a fifth of the run (at most a
// minute in) and then every four to six minutes; at least one of each.
void Soak::runFaults(int seconds, std::mt19937& rng)
{
    const double scale = seconds < 120 ? 0.25 : 1.0;
    auto restartGap = [&] { return std::chrono::milliseconds(static_cast<int>((20000 + rng() % 40001) * scale)); };
    auto cutGap = [&] { return std::chrono::milliseconds(240000 + rng() % 120001); };
    const auto end = began_ + std::chrono::seconds(seconds);
    auto nextRestart = SteadyClock::now() + restartGap();
    auto nextCut = began_ + std::min<std::chrono::milliseconds>(60s, std::chrono::seconds(seconds) / 5);
    const bool canCut = net_->isolated();
    while (!watchdogFired_.load()) {
        const auto now = SteadyClock::now();
        const bool over = now >= end;
        if (over && restarts_ > 0 && (cuts_ > 0 || !canCut))
            break;
        if (canCut && (now >= nextCut || (over && cuts_ == 0))) {
            cutBroker();
            nextCut = SteadyClock::now() + cutGap();
        } else if (now >= nextRestart || (over && restarts_ == 0)) {
            restartBroker();
            nextRestart = SteadyClock::now() + restartGap();
        }
        std::this_thread::sleep_for(100ms);
    }
}

// The feeding has stopped: what the broker acknowledged arrives, and
// what is in flight is acknowledged. A backlog of redeliveries on a
// loaded machine may take a while, so the wait lasts while the count
// still moves, and ends when it stood still for kSettleBound.
void Soak::settleInbound()
{
    auto outstanding = [&] {
        size_t n = 0;
        for (const Ledger& l : ledgers_) {
            const auto [undelivered, unacked] = l.pending();
            n += undelivered + unacked;
        }
        return n;
    };
    const auto giveUp = SteadyClock::now() + kSettleLimit;
    size_t left = outstanding();
    while (left != 0 && SteadyClock::now() < giveUp) {
        const size_t before = left;
        waitUntil([&] { return (left = outstanding()) < before; }, kSettleBound);
        if (left >= before)
            break;
    }
    // Redeliveries still on their way are counted as duplicates, not missed.
    std::this_thread::sleep_for(500ms);
}

// A last write of the marker into every publishing session's "v" must
// reach the observer, whatever the session's publish mode.
std::string Soak::markerMissing()
{
    for (int i = 0; i < kPubSessions; ++i) {
        ExternTagData d { kMarker, 0, 0 };
        timed(kDrainThreads, 1, [&] { return driver_.writeTag(pubTags_[i][0], &d); });
    }
    waitUntil(
        [&] {
            for (int i = 0; i < kPubSessions; ++i)
                if (!observer_.markerSeen(i))
                    return false;
            return true;
        },
        20s);
    std::string missing;
    for (int i = 0; i < kPubSessions; ++i)
        if (!observer_.markerSeen(i))
            missing += "p" + std::to_string(i) + " ";
    return missing;
}

double Soak::rssSlope(double* startKiB, double* endKiB)
{
    std::lock_guard<std::mutex> lock(rssMutex_);
    if (rss_.empty())
        return 0;
    *startKiB = rss_.front().second;
    *endKiB = rss_.back().second;
    const double half = rss_.back().first / 2;
    std::vector<std::pair<double, double>> second;
    for (const auto& s : rss_)
        if (s.first >= half)
            second.push_back(s);
    rssSpan_ = second.empty() ? 0 : second.back().first - second.front().first;
    return slopeKiBPerMin(second);
}

} // namespace soak
