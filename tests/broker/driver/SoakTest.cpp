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
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/NetFault.h"
#include "support/PersistentClient.h"
#include "support/Process.h"
#include "support/ProcessStats.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kSubSessions = 25;
constexpr int kPubSessions = 25;
constexpr int kSessions = kSubSessions + kPubSessions;
// Each inbound message {"seq":n,"a":2n,"b":-n} feeds three tags of its session.
constexpr int kSubTags = 3;
constexpr const char* kSubPaths[kSubTags] = {"seq", "a", "b"};
constexpr double kSubFactors[kSubTags] = {1, 2, -1};
constexpr int kPubTags = 2;
constexpr const char* kPubPaths[kPubTags] = {"v", "w"};

// Keep-alive 4 s: the client library notices a silent connection after
// about 10 s, and the broker drops its side after 6 s.
constexpr int kKeepAliveS = 4;
constexpr int kReconnectS = 1;
constexpr auto kKeepAlive = std::chrono::seconds(kKeepAliveS);
// One message per topic per tick: 20 a second.
constexpr auto kFeedTick = 50ms;
constexpr auto kWriteTick = 100ms;
constexpr auto kDrainTick = 10ms;
constexpr int kDrainThreads = 4;
constexpr int kWriteThreads = 4;
constexpr int kHostThreads = kDrainThreads + kWriteThreads;
// After every fault all fifty sessions connect anew within: the reconnect
// wait, one whole 10 s connect wait for an attempt that met the dead or
// silent broker, the next connection, two keep-alives for a loss noticed
// only after the heal, and slack for a loaded machine under a sanitizer.
constexpr auto kRecoverBound = std::chrono::seconds(kReconnectS) + 10s + 5s + 2 * kKeepAlive + 15s;
// A number still unaccounted for after this long is judged: lost when the
// broker had acknowledged it, unacknowledged otherwise.
constexpr int64_t kRetireAfterMs = 120000;
// At the end, what is in flight settles; the wait ends when nothing moved
// for kSettleBound, or after kSettleLimit in all.
constexpr auto kSettleBound = 30s;
constexpr auto kSettleLimit = 180s;
constexpr auto kAbandonCall = 30s;
constexpr auto kRssEvery = 10s;
// 1 MiB per 10 minutes. A leak of one small record per message (about 1000
// messages a second pass through the process) exceeds it many times over;
// allocator noise after warm-up stays far below.
constexpr double kRssSlopeLimitKiBPerMin = 1024.0 / 10.0;
// Slope judged only over a second half of half an hour or more (the 4-hour
// run): over the few minutes of a 10-minute run the broker's queues, the
// client library's resends after each fault and the allocator are still
// warming up, and the slope is reported, not judged.
constexpr double kRssJudgedSpanS = 1800;
constexpr double kMarker = 987654;
constexpr int kLoggedLosses = 20;

// The client library's send and receive threads stay until process exit,
// with a couple of descriptors of their own.
constexpr int kLibraryThreads = 2;
constexpr int kLibraryFds = 2;
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
// A host call waits for the client library's process-wide lock, which
// every library thread takes; under this sanitizer on a loaded machine
// that wait alone took close to 4 s.
constexpr auto kHungCall = 8s;
constexpr bool kRssMeaningful = false; // the sanitizer's shadow memory grows with every new address
#else
constexpr int kSanitizerThreads = 0;
constexpr auto kHungCall = 2s;
constexpr bool kRssMeaningful = true;
#endif


// AddressSanitizer keeps freed memory in a quarantine of 256 MiB by default,
// which fills over many minutes and looks like growth; tools/soak.sh bounds
// it so that it is full long before the second half.
bool rssJudgeable()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    return options != nullptr && std::strstr(options, "quarantine_size_mb") != nullptr;
#else
    return kRssMeaningful;
#endif
}

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

int64_t steadyNs() { return SteadyClock::now().time_since_epoch() / 1ns; }

double secondsSince(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }




bool backToBaseline(const ProcessSample& before, const ProcessSample& after)
{
    return after.threads <= before.threads + kLibraryThreads + kSanitizerThreads &&
           after.fds <= before.fds + kLibraryFds;
}

// Least-squares slope of (seconds, KiB) samples, in KiB per minute.
double slopeKiBPerMin(const std::vector<std::pair<double, double>>& samples)
{
    if (samples.size() < 3)
        return 0;
    double st = 0, sr = 0;
    for (const auto& [t, r] : samples) {
        st += t;
        sr += r;
    }
    const double n = static_cast<double>(samples.size());
    const double mt = st / n, mr = sr / n;
    double num = 0, den = 0;
    for (const auto& [t, r] : samples) {
        num += (t - mt) * (r - mr);
        den += (t - mt) * (t - mt);
    }
    return den > 0 ? num / den * 60.0 : 0;
}

struct LedgerTotals {
    long long sent = 0;
    long long acked = 0;
    long long received = 0; // distinct numbers that reached the "seq" tag
    long long dup = 0;      // deliveries of a number the "seq" tag already had
    long long lost = 0;     // acknowledged numbers missing from at least one tag
    long long unacked = 0;  // never acknowledged: the publisher's loss, not the driver's
    long long phantom = 0;  // values that were never sent
    long long refused = 0;  // numbers the library refused to send
};

// The fate of every number sent on one topic. Only numbers not yet
// accounted for are kept, so its size stays bounded over any run length.
// Touched by the feeder's reader thread (sent, refused, acked), one draining
// host thread (received, retire) and the test thread at the end; mutex_
// guards everything.
class Ledger {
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
        return {undelivered, unacked};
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
            window_.push_back(Entry{nowMs, false, false, false, {}});
    }

    void recordPhantom(int tag, long long seq, const char* how)
    {
        if (++totals_.phantom <= kLoggedLosses)
            lossText_ += "  topic " + topic_ + " tag " + kSubPaths[tag] + ": " + std::to_string(seq) + how +
                         ", never sent\n";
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
    bool closed_ = false;           // mutex_; the final count is made
    mutable std::mutex mutex_;
    long long base_ = 1;            // mutex_; the number of window_.front()
    std::deque<Entry> window_;      // mutex_
    std::set<long long> lost_;      // mutex_; expected to stay empty; left on a late arrival
    std::set<long long> unackedMissing_; // mutex_; rare: unacknowledged for 120 s and never seen
    LedgerTotals totals_;           // mutex_
    std::string lossText_;          // mutex_
};

// The publishers: soak_feeder, a process of its own, numbering its messages
// on every inbound topic. Its lines keep the ledgers: one reader thread
// records each number sent, refused and acknowledged, in the feeder's order.
// Started and stopped by the test thread.
class Feeders {
public:
    explicit Feeders(Ledger* ledgers) : ledgers_(ledgers) {}
    ~Feeders() { stop(); }
    Feeders(const Feeders&) = delete;
    Feeders& operator=(const Feeders&) = delete;

    // Starts the feeder and waits until every client connected and feeding began.
    bool start(const std::string& uri)
    {
        pid_ = spawnProcessPiped({SOAK_FEEDER_PATH, uri, std::to_string(kSubSessions), "soak/in/", "soak-feed",
                                  std::to_string(kFeedTick / 1ms)},
                                 &fd_);
        if (pid_ < 0)
            return false;
        reader_ = std::thread([this] { read(); });
        return waitUntil([this] { return ready_.load() || ended_.load(); }, 60s) && ready_.load();
    }

    // Ends feeding: the feeder lets what is in flight be acknowledged,
    // destroys its clients and reports.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // The feeder's own settling takes up to 60 s.
        if (!waitForExit(pid_, 90s, &status)) {
            ::kill(pid_, SIGKILL);
            waitForExit(pid_, 5s, &status);
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        ::close(fd_);
        fd_ = -1;
    }

    // Connect attempts never answered; after stop().
    int abandoned() const { return abandoned_.load(); }
    // Lines the feeder wrote that were not events (its errors); after stop().
    const std::string& otherOutput() const { return other_; }

private:
    // The reader thread, until the feeder's output ends.
    void read()
    {
        std::string pending;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n < 0)
                continue;
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                handle(pending.substr(start, nl - start));
            pending.erase(0, start);
        }
        ended_.store(true);
    }

    void handle(const std::string& line)
    {
        char kind = 0;
        unsigned topic = 0;
        long long seq = 0;
        if (std::sscanf(line.c_str(), "%c %u %lld", &kind, &topic, &seq) == 3 && topic < kSubSessions &&
            (kind == 's' || kind == 'r' || kind == 'a')) {
            if (kind == 's')
                ledgers_[topic].sent(seq, steadyMs());
            else if (kind == 'r')
                ledgers_[topic].refused(seq);
            else
                ledgers_[topic].acked(seq);
            return;
        }
        int abandoned = 0;
        if (line == "ready")
            ready_.store(true);
        else if (std::sscanf(line.c_str(), "end abandoned=%d", &abandoned) == 1)
            abandoned_.store(abandoned);
        else if (other_.size() < 4096)
            other_ += line + "\n";
    }

    Ledger* const ledgers_;
    pid_t pid_ = -1;                 // the test thread
    int fd_ = -1;                    // read by the reader thread, closed by the test thread after it ended
    std::thread reader_;             // the test thread
    std::atomic<bool> ready_{false}; // the reader thread
    std::atomic<bool> ended_{false}; // the reader thread
    std::atomic<int> abandoned_{0};  // the reader thread
    std::string other_;              // the reader thread; read after it ended
};

// Watches every outbound topic through one persistent session and keeps
// only counts and whether the final marker value arrived.
class Observer {
public:
    bool connect(const std::string& uri)
    {
        return client_.connect(uri, "soak-observer", this, &Observer::onMessage, &Observer::onConnected) &&
               waitUntil([this] { return subscribed_.load() > 0; }, 5s);
    }
    void destroy() { client_.destroy(); }

    long long count(int i) const { return counts_[i].load(); }
    bool markerSeen(int i) const { return marker_[i].load(); }
    long long total() const
    {
        long long n = 0;
        for (const auto& c : counts_)
            n += c.load();
        return n;
    }

private:
    // The library's threads. The broker keeps the subscription of a
    // persistent session; subscribing again on each connection costs nothing.
    static void onConnected(void* context, char*)
    {
        auto* self = static_cast<Observer*>(context);
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        if (MQTTAsync_subscribe(self->client_.handle(), "soak/out/#", 1, &opts) == 0)
            self->subscribed_.fetch_add(1);
    }

    static int onMessage(void* context, char* topic, int, MQTTAsync_message* m)
    {
        auto* self = static_cast<Observer*>(context);
        const int i = std::atoi(topic + std::strlen("soak/out/"));
        if (i >= 0 && i < kPubSessions) {
            self->counts_[i].fetch_add(1);
            const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
            if (payload.find("\"v\":987654") != std::string::npos)
                self->marker_[i].store(true);
        }
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        return 1;
    }

    PersistentClient client_;                        // the test thread
    std::atomic<int> subscribed_{0};                 // the library's threads
    std::array<std::atomic<long long>, kPubSessions> counts_{}; // the library's receive thread
    std::array<std::atomic<bool>, kPubSessions> marker_{};     // the library's receive thread
};

// One host thread's call in progress, for the watchdog.
struct CallSlot {
    std::atomic<int64_t> startNs{0}; // the host thread; 0 between calls
    std::atomic<int> op{0};          // 0 readTagBuffer, 1 writeTag
};

class Soak : public DriverFixture {
protected:
    void SetUp() override
    {
        // First of all: later threads and children share the namespace.
        net_ = std::make_unique<NetFault>();
        if (net_->isolated())
            ASSERT_TRUE(net_->ready()) << net_->error();
        else
            std::printf("no private network namespace (%s): the run has no silent cuts\n", net_->error().c_str());
        BrokerOptions bo;
        bo.persistent = true;
        // An outage of a minute queues about 1200 messages per session.
        bo.extraConfig = {"max_queued_messages 20000"};
        broker_ = std::make_unique<MosquittoBroker>(bo);
        ASSERT_TRUE(broker_->isRunning()) << broker_->lastError();
        for (int i = 0; i < kSubSessions; ++i)
            ledgers_[i].setTopic("soak/in/" + std::to_string(i));
    }

    void TearDown() override
    {
        stopHostThreads();
        stopDriver();
        keepLog();
        DriverFixture::TearDown();
        feeders_.stop();
        observer_.destroy();
        broker_.reset();
        net_.reset();
    }

    // MQTT_SOAK_LOG names a file that receives the driver's whole log.
    void keepLog() const
    {
        const char* path = std::getenv("MQTT_SOAK_LOG");
        if (path == nullptr || *path == '\0' || !log_)
            return;
        std::ofstream(path) << log_->text();
    }

    static int pubMode(int i) { return i < 15 ? 0 : (i < 20 ? 1 : 2); }

    std::string config() const
    {
        std::string sessions, tags;
        for (int i = 0; i < kSubSessions; ++i) {
            const std::string n = "s" + std::to_string(i);
            sessions += "<Session Name=\"" + n + "\" ClientId=\"soak-" + n + "\" Broker=\"B\" Direction=\"SUB\" "
                        "Topic=\"soak/in/" + std::to_string(i) + "\" QoS=\"1\" CleanSession=\"0\" MaxQueueSize=\"5000\"/>";
            for (int t = 0; t < kSubTags; ++t)
                tags += "<Tag Name=\"" + n + "_" + kSubPaths[t] + "\" Session=\"" + n + "\" JSONPath=\"" + kSubPaths[t] + "\"/>";
        }
        for (int i = 0; i < kPubSessions; ++i) {
            const std::string n = "p" + std::to_string(i);
            sessions += "<Session Name=\"" + n + "\" ClientId=\"soak-" + n + "\" Broker=\"B\" Direction=\"PUB\" "
                        "Topic=\"soak/out/" + std::to_string(i) + "\" QoS=\"1\" CleanSession=\"0\" PublishMode=\"" +
                        std::to_string(pubMode(i)) + "\" PublishInterval=\"1\"/>";
            for (int t = 0; t < kPubTags; ++t)
                tags += "<Tag Name=\"" + n + "_" + kPubPaths[t] + "\" Session=\"" + n + "\" JSONPath=\"" + kPubPaths[t] + "\"/>";
        }
        // MQTT_SOAK_LOGLEVEL 2 logs every message the sessions receive.
        const char* level = std::getenv("MQTT_SOAK_LOGLEVEL");
        const std::string drv = level != nullptr && *level != '\0' ? "<Drv LogLevel=\"" + std::string(level) + "\"/>" : "";
        return "<Options>" + drv + "<BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(broker_->port()) +
               "\" KeepAlive=\"" + std::to_string(kKeepAliveS) + "\" ReconnectInterval=\"" + std::to_string(kReconnectS) +
               "\"/></BrokerList><SessionList>" + sessions + "</SessionList><Tags>" + tags + "</Tags></Options>";
    }

    static int tagIndex(const std::string& name)
    {
        for (int k = 0; k < tagCount(); ++k)
            if (name == g_mqttTagArr[k].name)
                return k;
        return -1;
    }

    void resolveTags()
    {
        for (int i = 0; i < kSubSessions; ++i)
            for (int t = 0; t < kSubTags; ++t)
                subTags_[i][t] = tagIndex("s" + std::to_string(i) + "_" + kSubPaths[t]);
        for (int i = 0; i < kPubSessions; ++i)
            for (int t = 0; t < kPubTags; ++t)
                pubTags_[i][t] = tagIndex("p" + std::to_string(i) + "_" + kPubPaths[t]);
    }

    // The broker logs each subscription it granted; numbers sent before the
    // driver's session existed at the broker would be nobody's.
    bool subscriptionsInPlace() const
    {
        const std::string log = broker_->logText();
        for (int i = 0; i < kSubSessions; ++i)
            if (log.find("soak-s" + std::to_string(i) + " 1 soak/in/" + std::to_string(i)) == std::string::npos)
                return false;
        return true;
    }

    static uint64_t connects(int s) { return g_sessions[s].connectCount.load(); }
    static uint64_t totalConnects()
    {
        uint64_t n = 0;
        for (int s = 0; s < kSessions; ++s)
            n += connects(s);
        return n;
    }

    static std::array<uint64_t, kSessions> snapshot(bool lost)
    {
        std::array<uint64_t, kSessions> v{};
        for (int s = 0; s < kSessions; ++s)
            v[s] = lost ? g_sessions[s].lostCount.load() : connects(s);
        return v;
    }

    // Every session connected anew since `before`; the names of those that
    // were not within the bound, empty when all were.
    static std::string awaitReconnected(const std::array<uint64_t, kSessions>& before)
    {
        auto back = [&](int s) { return g_sessions[s].connected.load() && connects(s) > before[s]; };
        waitUntil([&] {
            for (int s = 0; s < kSessions; ++s)
                if (!back(s))
                    return false;
            return true;
        }, kRecoverBound);
        std::string missing;
        for (int s = 0; s < kSessions; ++s)
            if (!back(s))
                missing += g_sessions[s].name + " ";
        return missing;
    }

    void noteFault(const std::string& what)
    {
        std::printf("fault at %.0f s: %s\n", secondsSince(began_), what.c_str());
        std::fflush(stdout);
        ++faultFailures_;
        faultTexts_ += what + "\n";
    }

    // SIGTERM: the persistent broker writes its sessions and queues, then
    // comes back on the same port. Its log (every packet) is emptied while
    // it is down, or a long run would fill the disk and slow every start.
    void restartBroker()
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
    void cutBroker()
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
        std::printf("cut %d: %.1f s silent, %d of %d sessions noticed before the heal\n", cuts_.load(),
                    secondsSince(cutAt), noticed, kSessions);
        std::fflush(stdout);
        const std::string missing = awaitReconnected(connectsBefore);
        if (!missing.empty())
            noteFault("cut " + std::to_string(cuts_) + ": not reconnected: " + missing);
    }

    // Times one host call for the watchdog and the maximum.
    template <typename F>
    int timed(int slot, int op, F&& call)
    {
        CallSlot& s = slots_[slot];
        s.op.store(op);
        const int64_t begin = steadyNs();
        s.startNs.store(begin);
        const int rc = call();
        const int64_t took = steadyNs() - begin;
        s.startNs.store(0);
        int64_t seen = maxCallNs_.load();
        while (took > seen && !maxCallNs_.compare_exchange_weak(seen, took)) {
        }
        return rc;
    }

    void hostFault(const std::string& what)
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
    void drainThread(int id)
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

    void drainTag(int slot, int i, int t, std::vector<ExternTagData>& buf)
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
                hostFault("tag " + std::string(kSubPaths[t]) + " of s" + std::to_string(i) + " holds " +
                          std::to_string(d.value));
                continue;
            }
            ledgers_[i].received(t, static_cast<long long>(seq), !mayBeEcho);
        }
    }

    // Writes sessions id, id + kWriteThreads, ... every tick: a counter into
    // "v", its square root into "w".
    void writeThread(int id)
    {
        long long n = 0;
        while (hosting_.load() && writing_.load()) {
            ++n;
            for (int i = id; i < kPubSessions; i += kWriteThreads)
                for (int t = 0; t < kPubTags; ++t) {
                    ExternTagData d{t == 0 ? static_cast<double>(n) : std::sqrt(static_cast<double>(n)), 0, 0};
                    const int rc = timed(kDrainThreads + id, 1, [&] { return driver_.writeTag(pubTags_[i][t], &d); });
                    if (rc != 0)
                        hostFault("writeTag(" + std::to_string(pubTags_[i][t]) + ") answered " + std::to_string(rc));
                }
            std::this_thread::sleep_for(kWriteTick);
        }
    }

    void watchdog()
    {
        while (watching_.load()) {
            const int64_t now = steadyNs();
            for (int i = 0; i < kHostThreads; ++i) {
                const int64_t begin = slots_[i].startNs.load();
                if (begin == 0 || now - begin <= kHungCall / 1ns)
                    continue;
                const char* op = slots_[i].op.load() == 0 ? "readTagBuffer" : "writeTag";
                if (!watchdogFired_.exchange(true))
                    watchdogText_ = "host thread " + std::to_string(i) + " in " + op + " for over " +
                                    std::to_string(kHungCall / 1s) + " s";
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
    void rssSampler(int seconds)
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

    void startHostThreads(int seconds)
    {
        for (int i = 0; i < kDrainThreads; ++i)
            hosts_.emplace_back([this, i] { drainThread(i); });
        for (int i = 0; i < kWriteThreads; ++i)
            writers_.emplace_back([this, i] { writeThread(i); });
        dog_ = std::thread([this] { watchdog(); });
        sampler_ = std::thread([this, seconds] { rssSampler(seconds); });
    }

    void stopWriters()
    {
        writing_.store(false);
        for (std::thread& t : writers_)
            t.join();
        writers_.clear();
    }

    void stopHostThreads()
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

    // The fault schedule: restarts every 20 to 60 s (a quarter of that in a
    // run under two minutes), a cut first at a fifth of the run (at most a
    // minute in) and then every four to six minutes; at least one of each.
    void runFaults(int seconds, std::mt19937& rng)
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
    void settleInbound()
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
    std::string markerMissing()
    {
        for (int i = 0; i < kPubSessions; ++i) {
            ExternTagData d{kMarker, 0, 0};
            timed(kDrainThreads, 1, [&] { return driver_.writeTag(pubTags_[i][0], &d); });
        }
        waitUntil([&] {
            for (int i = 0; i < kPubSessions; ++i)
                if (!observer_.markerSeen(i))
                    return false;
            return true;
        }, 20s);
        std::string missing;
        for (int i = 0; i < kPubSessions; ++i)
            if (!observer_.markerSeen(i))
                missing += "p" + std::to_string(i) + " ";
        return missing;
    }

    double rssSlope(double* startKiB, double* endKiB)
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

    std::unique_ptr<NetFault> net_;           // the test thread
    std::unique_ptr<MosquittoBroker> broker_; // the test thread (the broker dies with the thread that started it)
    std::array<Ledger, kSubSessions> ledgers_;
    Feeders feeders_{ledgers_.data()};
    Observer observer_;
    // Filled by the test thread before any host thread starts; read-only afterwards.
    std::array<std::array<int, kSubTags>, kSubSessions> subTags_{};
    std::array<std::array<int, kPubTags>, kPubSessions> pubTags_{};

    SteadyClock::time_point began_ = SteadyClock::now(); // reset by the test thread before the run
    std::array<CallSlot, kHostThreads> slots_;
    std::atomic<int64_t> maxCallNs_{0};
    std::atomic<bool> hosting_{true};
    std::atomic<bool> writing_{true};
    std::atomic<bool> watching_{true};
    std::atomic<bool> watchdogFired_{false};
    std::string watchdogText_; // the watchdog thread until it is joined
    std::atomic<int> hostFaults_{0};
    std::mutex hostFaultMutex_;
    std::string hostFaultTexts_; // hostFaultMutex_
    std::vector<std::thread> hosts_;   // the test thread
    std::vector<std::thread> writers_; // the test thread
    std::thread dog_;                  // the test thread
    std::thread sampler_;              // the test thread
    std::mutex rssMutex_;
    std::vector<std::pair<double, double>> rss_; // rssMutex_ for reads; (seconds, KiB); the sampler appends
    double rssSpan_ = 0;                         // the test thread

    // The test thread only.
    std::atomic<int> restarts_{0};
    std::atomic<int> cuts_{0};
    int cutNoticed_ = 0;
    int faultFailures_ = 0;
    std::string faultTexts_;
};

TEST_F(Soak, FiftySessionsThroughRestartsAndSilentCuts)
{
    const int seconds = envCount("MQTT_SOAK_SECONDS", 30);
    const unsigned seed = static_cast<unsigned>(envCount("MQTT_SOAK_SEED", static_cast<int>(std::time(nullptr) % 1000000)));
    std::printf("soak: %d s, seed %u (MQTT_SOAK_SEED=%u repeats the fault schedule)\n", seconds, seed, seed);
    std::fflush(stdout);
    std::mt19937 rng(seed);
    const ProcessSample before = sampleProcess();

    ASSERT_TRUE(observer_.connect(broker_->uri())) << "observer did not connect";
    startDriver(config(), kSubSessions * kSubTags + kPubSessions * kPubTags);
    if (HasFatalFailure())
        return;
    resolveTags();
    ASSERT_TRUE(waitUntil([] {
        for (int s = 0; s < kSessions; ++s)
            if (!g_sessions[s].connected.load())
                return false;
        return true;
    }, 30s)) << "not every session connected";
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
    std::array<long long, kPubSessions> observedPer{};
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
                sum.sent, sum.acked, sum.received, sum.lost, sum.dup, static_cast<unsigned long long>(published),
                rssStart, rssEnd, slope, maxCallNs_.load() / 1e6, observed, sum.unacked, cutNoticed_, judged ? 1 : 0,
                seed, before.fds, after.fds, before.threads, after.threads, abandonedAttempts, sum.refused);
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

} // namespace
