#include "SoakFixture.h"

#include <cmath>
#include <cstdio>

#include "config/MqttGlobals.h"

namespace soak
{

void Soak::hostFault(const std::string& what)
{
    if (hostFaults_.fetch_add(1) >= 10)
        return;
    std::lock_guard<std::mutex> lock(hostFaultMutex_);
    hostFaultTexts_ += what + "\n";
}

// Drains sessions id, id + kDrainThreads, ... An empty queue hands back
// the tag's current value as the one entry, read after the queue was
// taken, so it may be the value that an arrival queued meanwhile: the
// next drain then hands the same value back as a queued entry. Any
// entry of quality 0 therefore shows that its number arrived, but only
// an entry of a drain that returned several can count as a redelivery.
void Soak::drainThread(int id)
{
    std::vector<ExternTagData> buf;
    while (hosting_.load()) {
        for (int i = id; i < kSubSessions; i += kDrainThreads) {
            for (int t = 0; t < kSubTags; ++t)
                drainTag(id, i, t, buf);
            ledgers_[i].retire(steadyMs(), false);
        }
        std::this_thread::sleep_for(kDrainTick);
    }
}

void Soak::drainTag(int slot, int i, int t, std::vector<ExternTagData>& buf)
{
    const int rc = timed(slot, 0, [&] { return driver_.readTagBuffer(subTags_[i][t], buf); });
    if (rc < 1 || buf.size() != static_cast<size_t>(rc)) {
        hostFault("readTagBuffer(" + std::to_string(subTags_[i][t]) + ") answered " + std::to_string(rc));
        return;
    }
    const bool mayBeEcho = rc == 1;
    for (const ExternTagData& d : buf) {
        // Not fresh, or the initial value 0 of a tag that has received
        // nothing yet (its quality and time may already be an arrival's,
        // read a moment later).
        if (d.quality != 0 || (mayBeEcho && (d.timestamp == 0 || d.value == 0)))
            continue;
        const double seq = d.value / kSubFactors[t];
        if (seq != std::floor(seq)) {
            hostFault(
                "tag " + std::string(kSubPaths[t]) + " of s" + std::to_string(i) + " holds " + std::to_string(d.value));
            continue;
        }
        ledgers_[i].received(t, static_cast<long long>(seq), !mayBeEcho);
    }
}

// Writes sessions id, id + kWriteThreads, ... every tick: a counter into
// "v", its square root into "w".
void Soak::writeThread(int id)
{
    long long n = 0;
    while (hosting_.load() && writing_.load()) {
        ++n;
        for (int i = id; i < kPubSessions; i += kWriteThreads)
            for (int t = 0; t < kPubTags; ++t) {
                ExternTagData d { t == 0 ? static_cast<double>(n) : std::sqrt(static_cast<double>(n)), 0, 0 };
                const int rc = timed(kDrainThreads + id, 1, [&] { return driver_.writeTag(pubTags_[i][t], &d); });
                if (rc != 0)
                    hostFault("writeTag(" + std::to_string(pubTags_[i][t]) + ") answered " + std::to_string(rc));
            }
        std::this_thread::sleep_for(kWriteTick);
    }
}

void Soak::watchdog()
{
    while (watching_.load()) {
        const int64_t now = steadyNs();
        for (int i = 0; i < kHostThreads; ++i) {
            const int64_t begin = slots_[i].startNs.load();
            if (begin == 0 || now - begin <= kHungCall / 1ns)
                continue;
            const char* op = slots_[i].op.load() == 0 ? "readTagBuffer" : "writeTag";
            if (!watchdogFired_.exchange(true))
                watchdogText_ = "host thread " + std::to_string(i) + " in " + op + " for over "
                    + std::to_string(kHungCall / 1s) + " s";
            if (now - begin > kAbandonCall / 1ns) {
                std::printf("watchdog: host thread %d stuck in %s for 30 s\n", i, op);
                std::fflush(stdout);
                std::abort();
            }
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Resident memory every kRssEvery, into storage reserved up front.
void Soak::rssSampler(int seconds)
{
    rss_.reserve(static_cast<size_t>(seconds / 10 + 64));
    auto next = SteadyClock::now();
    while (watching_.load()) {
        if (SteadyClock::now() >= next && rss_.size() < rss_.capacity()) {
            std::lock_guard<std::mutex> lock(rssMutex_);
            rss_.emplace_back(secondsSince(began_), sampleProcess().rssKiB);
            next += kRssEvery;
        }
        std::this_thread::sleep_for(100ms);
    }
}

void Soak::startHostThreads(int seconds)
{
    for (int i = 0; i < kDrainThreads; ++i)
        hosts_.emplace_back([this, i] { drainThread(i); });
    for (int i = 0; i < kWriteThreads; ++i)
        writers_.emplace_back([this, i] { writeThread(i); });
    dog_ = std::thread([this] { watchdog(); });
    sampler_ = std::thread([this, seconds] { rssSampler(seconds); });
}

void Soak::stopWriters()
{
    writing_.store(false);
    for (std::thread& t : writers_)
        t.join();
    writers_.clear();
}

void Soak::stopHostThreads()
{
    stopWriters();
    hosting_.store(false);
    for (std::thread& t : hosts_)
        t.join();
    hosts_.clear();
    watching_.store(false);
    if (dog_.joinable())
        dog_.join();
    if (sampler_.joinable())
        sampler_.join();
}

} // namespace soak
