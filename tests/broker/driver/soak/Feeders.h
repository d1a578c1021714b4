// The soak's publishers (soak_feeder) as the test starts, reads and stops them.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "Ledger.h"
#include "SoakPlan.h"
#include "support/Process.h"

namespace soak
{

// The publishers: soak_feeder, a process of its own, numbering its messages
// on every inbound topic. Its lines keep the ledgers: one reader thread
// records each number sent, refused and acknowledged, in the feeder's order.
// Started and stopped by the test thread.
class Feeders
{
public:
    explicit Feeders(Ledger* ledgers)
        : ledgers_(ledgers)
    {
    }
    ~Feeders() { stop(); }
    Feeders(const Feeders&) = delete;
    Feeders& operator=(const Feeders&) = delete;

    // Starts the feeder and waits until every client connected and feeding began.
    bool start(const std::string& uri)
    {
        pid_ = spawnProcessPiped({ SOAK_FEEDER_PATH, uri, std::to_string(kSubSessions), "soak/in/", "soak-feed",
                                     std::to_string(kFeedTick / 1ms) },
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
        if (std::sscanf(line.c_str(), "%c %u %lld", &kind, &topic, &seq) == 3 && topic < kSubSessions
            && (kind == 's' || kind == 'r' || kind == 'a')) {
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
    pid_t pid_ = -1; // the test thread
    int fd_ = -1; // read by the reader thread, closed by the test thread after it ended
    std::thread reader_; // the test thread
    std::atomic<bool> ready_ { false }; // the reader thread
    std::atomic<bool> ended_ { false }; // the reader thread
    std::atomic<int> abandoned_ { 0 }; // the reader thread
    std::string other_; // the reader thread; read after it ended
};

} // namespace soak
