// A long run of fifty sessions on one persistent broker, with faults.
//
// Twenty-five subscribing sessions are fed numbered JSON messages at QoS 1 by
// publishers that keep their broker sessions (soak_feeder, a process of its
// own, SoakFeeder.cpp); host threads drain every tag
// and account for each number. Twenty-five publishing sessions are written
// by host threads (publish modes 0, 1 and 2) and watched by a persistent
// observer. Meanwhile the broker is restarted with SIGTERM every 20 to 60 s
// and, about every five minutes, its port goes silent for longer than the
// brokers' keep-alive allowance.
//
// What must hold: no number the broker acknowledged to its publisher is
// missing from the driver's queues; every session connects again after each
// fault; no host call takes over 2 s (8 s under ThreadSanitizer); after the
// final stop the process holds no more threads and descriptors than before;
// resident memory does not climb over the second half of a long run.
//
// MQTT_SOAK_SECONDS (30 by default, so that ctest stays short) is the length
// of the faulted run; MQTT_SOAK_SEED fixes the fault schedule. Long runs go
// through tools/soak.sh, outside ctest's time limit. The run ends with one
// "SOAK ..." line of figures on standard output. To follow a number through
// the driver, MQTT_SOAK_LOGLEVEL=2 logs every arrival and MQTT_SOAK_LOG
// names a file for the driver's log.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "SoakFixture.h"
#include "config/MqttGlobals.h"

namespace soak
{

TEST_F(Soak, FiftySessionsThroughRestartsAndSilentCuts)
{
    const int seconds = envCount("MQTT_SOAK_SECONDS", 30);
    const unsigned seed
        = static_cast<unsigned>(envCount("MQTT_SOAK_SEED", static_cast<int>(std::time(nullptr) % 1000000)));
    std::printf("soak: %d s, seed %u (MQTT_SOAK_SEED=%u repeats the fault schedule)\n", seconds, seed, seed);
    std::fflush(stdout);
    std::mt19937 rng(seed);
    const ProcessSample before = sampleProcess();

    ASSERT_TRUE(observer_.connect(broker_->uri())) << "observer did not connect";
    startDriver(config(), kSubSessions * kSubTags + kPubSessions * kPubTags);
    if (HasFatalFailure())
        return;
    resolveTags();
    ASSERT_TRUE(waitUntil(
        [] {
            for (int s = 0; s < kSessions; ++s)
                if (!g_sessions[s].connected.load())
                    return false;
            return true;
        },
        30s))
        << "not every session connected";
    ASSERT_TRUE(waitUntil([&] { return subscriptionsInPlace(); }, 15s)) << "subscriptions not in place";
    const uint64_t firstConnects = totalConnects();
    ASSERT_TRUE(feeders_.start(broker_->uri())) << "publishers did not connect:\n" << feeders_.otherOutput();

    began_ = SteadyClock::now();
    startHostThreads(seconds);
    runFaults(seconds, rng);
    const double faultedSeconds = secondsSince(began_);

    // The end: feeding stops and what the publishers hold in flight is
    // acknowledged, everything in flight arrives, the last writes reach the
    // observer, then the host threads and the driver stop.
    feeders_.stop();
    const int abandonedAttempts = feeders_.abandoned();
    settleInbound();
    stopWriters();
    const std::string markerGap = markerMissing();
    stopHostThreads();
    for (Ledger& l : ledgers_)
        l.retire(steadyMs(), true);
    uint64_t published = 0;
    for (int s = kSubSessions; s < kSessions; ++s)
        published += g_sessions[s].publishCount.load();
    const uint64_t reconnects = totalConnects() - firstConnects;
    stopDriver();
    const long long observed = observer_.total();
    std::array<long long, kPubSessions> observedPer {};
    for (int i = 0; i < kPubSessions; ++i)
        observedPer[i] = observer_.count(i);
    observer_.destroy();
    waitUntil([&] { return backToBaseline(before, sampleProcess()); }, 5s);
    const ProcessSample after = sampleProcess();

    LedgerTotals sum;
    std::string losses;
    for (const Ledger& l : ledgers_) {
        const LedgerTotals t = l.totals();
        sum.sent += t.sent;
        sum.acked += t.acked;
        sum.received += t.received;
        sum.dup += t.dup;
        sum.lost += t.lost;
        sum.unacked += t.unacked;
        sum.phantom += t.phantom;
        sum.refused += t.refused;
        losses += l.losses();
    }
    double rssStart = 0, rssEnd = 0;
    const double slope = rssSlope(&rssStart, &rssEnd);
    const bool judged = rssJudgeable() && rssSpan_ >= kRssJudgedSpanS;
    std::printf("SOAK seconds=%.0f sessions=%d restarts=%d cuts=%d reconnects=%llu inbound_sent=%lld "
                "inbound_acked=%lld received=%lld lost=%lld dup=%lld published=%llu rss_start_kib=%.0f "
                "rss_end_kib=%.0f rss_slope_kib_per_min=%.1f max_host_call_ms=%.1f observed=%lld unacked=%lld "
                "cut_noticed=%d rss_judged=%d seed=%u fds=%d->%d threads=%d->%d feed_abandoned=%d refused=%lld\n",
        faultedSeconds, kSessions, restarts_.load(), cuts_.load(), static_cast<unsigned long long>(reconnects),
        sum.sent, sum.acked, sum.received, sum.lost, sum.dup, static_cast<unsigned long long>(published), rssStart,
        rssEnd, slope, maxCallNs_.load() / 1e6, observed, sum.unacked, cutNoticed_, judged ? 1 : 0, seed, before.fds,
        after.fds, before.threads, after.threads, abandonedAttempts, sum.refused);
    std::fflush(stdout);

    EXPECT_EQ(sum.lost, 0) << "acknowledged but never delivered (seed " << seed << "):\n" << losses;
    EXPECT_EQ(sum.phantom, 0) << "values that were never sent:\n" << losses;
    EXPECT_FALSE(watchdogFired_.load()) << watchdogText_;
    EXPECT_EQ(hostFaults_.load(), 0) << hostFaultTexts_;
    EXPECT_EQ(faultFailures_, 0) << faultTexts_ << "(seed " << seed << ")";
    EXPECT_TRUE(markerGap.empty()) << "the final write never reached the observer for: " << markerGap;
    EXPECT_GE(restarts_.load(), 1);
    if (net_->isolated()) {
        EXPECT_GE(cuts_.load(), 1);
    }
    // Each fault made every session connect again.
    EXPECT_GE(reconnects, static_cast<uint64_t>(kSessions) * static_cast<uint64_t>(restarts_.load() + cuts_.load()));
    // The run carried traffic both ways.
    EXPECT_GT(sum.received, 0);
    EXPECT_GT(sum.acked, static_cast<long long>(kSubSessions));
    for (int i = 0; i < kPubSessions; ++i)
        EXPECT_GT(observedPer[i], 0) << "nothing observed from p" << i;
    EXPECT_LE(after.threads, before.threads + kLibraryThreads + kSanitizerThreads) << "threads after the final stop";
    EXPECT_LE(after.fds, before.fds + kLibraryFds) << "descriptors after the final stop";
    if (judged) {
        EXPECT_LE(slope, kRssSlopeLimitKiBPerMin) << "resident memory climbs over the second half";
    }
}

} // namespace soak
