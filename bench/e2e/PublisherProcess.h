// The publisher child (bench_e2e publish) and the mosquitto_sub reference
// subscriber, as the measuring process starts and collects them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "E2eBasics.h"
#include "support/Process.h"

namespace e2e
{

// Filled from the child's PUBLISHER line; if the child printed none, ok stays false and the
// figures stay 0.
struct PublisherReport {
    bool ok = false;
    long refused = 0;
    int64_t firstNs = 0;
    int64_t acceptedNs = 0;
    int64_t doneNs = 0;
    std::string text;
};

// Gives the decimal number after " key=", or 0 when the key is absent, so a missing field and a
// real zero look alike.
int64_t fieldOf(const std::string& text, const std::string& key);

PublisherReport parsePublisher(const std::string& text);

// A publisher child: spawned, then collected with its report.
class Publisher
{
public:
    Publisher(const Options& o, const BenchBroker& broker, const std::string& kind, int qos, const std::string& topic,
        const std::string& client)
        : dir_("bench-pub")
    {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.port());
        // The child is this same executable in its publish mode. Its output goes to out.txt, which
        // collect reads back.
        pid_ = brokertest::spawnProcess(
            { selfExe(), "publish", "--uri", uri, "--topic", topic, "--qos", std::to_string(qos), "--count",
                std::to_string(o.count), "--kind", kind, "--tags", std::to_string(o.tags), "--window",
                std::to_string(o.window), "--publisher", client, "--time-limit",
                std::to_string(std::max(5.0, o.timeLimit)), "--client-id", "bench-pub-" + std::to_string(++serial_) },
            dir_.file("out.txt"));
    }
    // A destructor's body runs before its members are destroyed, so the child is dealt with while
    // dir_ still exists.
    ~Publisher() { killChild(pid_); }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits for the child, kills it if no exit was seen, and parses whatever it wrote. The exit
    // status is not consulted: the ok field of the report decides.
    PublisherReport collect(const Deadline& deadline)
    {
        int status = 0;
        if (waitExitPrecise(pid_, deadline, deadline.secondsLeft() + 2, &status) == 0)
            killChild(pid_);
        // Keeps the destructor from acting on the old pid, which the system may hand to another
        // process.
        pid_ = -1;
        return parsePublisher(brokertest::readTextFile(dir_.file("out.txt")));
    }

private:
    // Numbers the children of this process, so each has its own client id; a broker drops the
    // older of two connections that share one.
    static inline int serial_ = 0;
    TempDir dir_;
    pid_t pid_ = -1;
};

double perSecond(long n, int64_t fromNs, int64_t toNs);

// A mosquitto_sub that exits after N messages, its output thrown away.
class CountingSubscriber
{
public:
    // The initialisers run before the body, so logFrom_ is the broker log's size before the child
    // starts, and ready looks for the subscription from that point on.
    CountingSubscriber(const BenchBroker& broker, const std::string& topic, long n, int qos)
        : id_("bench-ref-sub-" + std::to_string(++serial_))
        , topic_(topic)
        , qos_(qos)
        , logFrom_(broker.logSize())
    {
        pid_ = brokertest::spawnProcess({ "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                            topic, "-C", std::to_string(n), "-q", std::to_string(qos), "-i", id_ },
            "/dev/null");
    }
    ~CountingSubscriber() { killChild(pid_); }
    CountingSubscriber(const CountingSubscriber&) = delete;
    CountingSubscriber& operator=(const CountingSubscriber&) = delete;

    // Wait for true before publishing: messages sent before the subscription exists are not
    // delivered, and the child would wait in vain for its count.
    bool ready(const BenchBroker& broker, const Deadline& deadline) const
    {
        return pid_ > 0 && pollUntil([&] { return broker.subscribed(id_, qos_, topic_, logFrom_); }, deadline, 10);
    }

    // Monotonic time at which it exited having received all, or 0.
    // CPU time the subscriber used, once it has exited.
    double cpuSeconds() const { return cpu_; }

    // Gives the exit time only for a normal exit with status 0; a timeout, a signal or another
    // status gives 0. Both paths clear pid_, so it is good for one call.
    int64_t waitDone(const Deadline& deadline)
    {
        int status = 0;
        const int64_t at = waitExitPrecise(pid_, deadline, deadline.secondsLeft(), &status, &cpu_);
        if (at == 0) {
            killChild(pid_);
            pid_ = -1;
            return 0;
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? at : 0;
    }

private:
    static inline int serial_ = 0;
    std::string id_;
    std::string topic_;
    int qos_;
    std::streamoff logFrom_;
    pid_t pid_ = -1;
    // Stays 0 until waitDone has run.
    double cpu_ = 0;
};

} // namespace e2e
