// The inbound stream as MQTT packets written straight to a socket: the
// asynchronous Paho client stalls when the broker pushes back and then bounds
// both sides of the comparison.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "E2eBasics.h"
#include "Modes.h"
#include "PublisherLine.h"
#include "RawPublisher.h"
#include "support/FakeBroker.h"

namespace e2e
{

namespace
{

// MQTT 3.1.1 packets written straight to a socket in 64 KB batches: nothing
// between the payloads and the broker but the kernel, so the stream is as
// fast as the broker reads it.

int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Made non-blocking only after connect, which can therefore simply block until it is settled.
    // The send and receive loops need EAGAIN from here on to keep to their deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Sends all n bytes, or returns false on a socket error or a passed deadline; part of the data may
// have gone out by then.
bool writeAll(int fd, const char* data, size_t n, const Deadline& deadline)
{
    while (n > 0) {
        // Without MSG_NOSIGNAL, a connection closed by the broker would raise SIGPIPE and end the
        // process instead of returning an error.
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w > 0) {
            data += w, n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Checked only when the socket takes nothing, so data that fits the send buffer still goes
        // out after the deadline.
        if (deadline.passed())
            return false;
        pollfd p { fd, POLLOUT, 0 };
        // Waits at most 100 ms at a time, so the deadline is looked at again even if the broker
        // stops reading.
        poll(&p, 1, 100);
    }
    return true;
}

bool readExact(int fd, char* buf, size_t n, const Deadline& deadline)
{
    while (n > 0) {
        const ssize_t r = recv(fd, buf, n, 0);
        if (r > 0) {
            buf += r, n -= static_cast<size_t>(r);
            continue;
        }
        // A result of 0 means the peer closed the connection; it is tested first because errno
        // says nothing in that case.
        if (r == 0 || (errno != EAGAIN && errno != EINTR) || deadline.passed())
            return false;
        pollfd p { fd, POLLIN, 0 };
        poll(&p, 1, 100);
    }
    return true;
}

bool rawHandshake(int fd, const std::string& clientId, const Deadline& deadline)
{
    using namespace brokertest::mqttwire;
    // Protocol level 4 is MQTT 3.1.1, flag 2 asks for a clean session, and 60 is the keep-alive in
    // seconds.
    const std::string body = lengthPrefixed("MQTT") + "\x04\x02" + uint16(60) + lengthPrefixed(clientId);
    const std::string connect = frame(brokertest::kConnect << 4, body);
    char connack[4];
    // Reading exactly four bytes takes the CONNACK and nothing after it. Its first byte is the
    // packet type, its last the return code, where 0 means accepted.
    return writeAll(fd, connect.data(), connect.size(), deadline) && readExact(fd, connack, 4, deadline)
        && connack[0] == 0x20 && connack[3] == 0;
}

// Counts the broker's PUBACKs on a thread of its own.
class AckCounter
{
public:
    // Start it only after the handshake: the thread reads the same socket and would count the
    // CONNACK as a PUBACK.
    AckCounter(int fd, long target)
        : fd_(fd)
        , target_(target)
    {
        // thread_ is the last member and is started in the body, so everything run() reads is
        // already initialised.
        thread_ = std::thread([this] { run(); });
    }
    ~AckCounter()
    {
        // run() polls for at most 50 ms at a time, so the join follows soon after the flag is set.
        stop_.store(true);
        thread_.join();
    }
    AckCounter(const AckCounter&) = delete;
    AckCounter& operator=(const AckCounter&) = delete;

    long acked() const { return acked_.load(); }
    int64_t lastNs() const { return lastNs_.load(); }

private:
    // Every packet the broker sends a publisher at QoS 1 is a 4-byte PUBACK.
    void run()
    {
        char buf[4096];
        size_t carry = 0;
        while (!stop_.load()) {
            pollfd p { fd_, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t r = recv(fd_, buf + carry, sizeof buf - carry, 0);
            if (r <= 0)
                return;
            // A read may end inside a PUBACK. With carry 2 and 7 bytes read, have is 9: two are
            // counted and the odd byte moves to the front for the next read.
            const size_t have = carry + static_cast<size_t>(r);
            const long whole = static_cast<long>(have / 4);
            carry = have % 4;
            std::memmove(buf, buf + whole * 4, carry);
            if (acked_.fetch_add(whole) + whole >= target_ && lastNs_.load() == 0)
                lastNs_.store(nowNs());
        }
    }

    int fd_;
    long target_;
    std::atomic<bool> stop_ { false }; // set by the owner, read by the thread
    std::atomic<long> acked_ { 0 }; // written by the thread, read by the owner
    std::atomic<int64_t> lastNs_ { 0 };
    std::thread thread_;
};

std::vector<std::string> rawPackets(const Options& o, std::vector<std::string> payloads)
{
    // Only the first configured QoS is used, so the list must not be empty.
    const int qos = o.qos.front();
    // Identifiers run from 1 to 65535 and then start again at 1 (i = 65535 gives 1); MQTT does not
    // allow 0.
    for (size_t i = 0; i < payloads.size(); ++i)
        payloads[i]
            = brokertest::mqttwire::publish(qos, static_cast<uint16_t>(i % 65535 + 1), false, o.topic, payloads[i]);
    return payloads;
}

// Packet identifiers repeat every 65535 messages, so at QoS 1 at most half
// of that awaits its PUBACK.
SendOutcome rawSendAll(
    int fd, const Options& o, const std::vector<std::string>& packets, const AckCounter* acks, const Deadline& deadline)
{
    SendOutcome out;
    // 0 switches the window off when nothing is acknowledged. Otherwise an option of 0 or less
    // means 32767, and larger values are cut to that.
    const long window = acks == nullptr ? 0 : (o.window > 0 ? std::min(o.window, 32767) : 32767);
    std::string batch;
    batch.reserve(1 << 17);
    out.firstNs = nowNs();
    for (size_t i = 0; i < packets.size(); ++i) {
        while (window > 0 && static_cast<long>(i) - acks->acked() >= window && !deadline.passed())
            sleepUs(5);
        batch += packets[i];
        // Packets of 10,000 bytes go out seven at a time, the first total to reach 65,536. The
        // second test lets the last, shorter batch through.
        if (batch.size() < (1 << 16) && i + 1 < packets.size())
            continue;
        // On failure the outcome keeps firstNs, with ok false and acceptedNs 0.
        if (!writeAll(fd, batch.data(), batch.size(), deadline))
            return out;
        batch.clear();
    }
    // The kernel has taken the last byte here; the broker may not have read it yet.
    out.acceptedNs = nowNs();
    out.ok = true;
    return out;
}

} // namespace

// Returns 0 when the whole stream was written and, above QoS 0, acknowledged in time; otherwise 2.
int runRawPublisher(const Options& o, std::vector<std::string> payloads, const Deadline& deadline)
{
    const int port = std::atoi(o.uri.c_str() + o.uri.rfind(':') + 1);
    // All packets are encoded before connecting, so that work stays out of the timed span.
    const std::vector<std::string> packets = rawPackets(o, std::move(payloads));
    const int fd = connectLoopback(port);
    if (fd < 0 || !rawHandshake(fd, o.clientId, deadline)) {
        std::printf("PUBLISHER error=connect\n");
        return 2;
    }
    const long n = static_cast<long>(packets.size());
    // At QoS 0 the broker acknowledges nothing, so there is no counter and the stream counts as
    // done once it is accepted.
    std::unique_ptr<AckCounter> acks = o.qos.front() > 0 ? std::make_unique<AckCounter>(fd, n) : nullptr;
    const SendOutcome sent = rawSendAll(fd, o, packets, acks.get(), deadline);
    bool done = sent.ok;
    int64_t doneNs = sent.acceptedNs;
    if (acks) {
        done = done && pollUntil([&] { return acks->acked() >= n; }, deadline, o.timeLimit, 100);
        doneNs = acks->lastNs();
    }
    // The MQTT DISCONNECT packet: its type byte and a remaining length of 0.
    const char disconnect[2] = { static_cast<char>(0xE0), 0 };
    writeAll(fd, disconnect, 2, deadline);
    shutdown(fd, SHUT_WR);
    // Joins the reading thread before the descriptor is closed; otherwise it could poll a number
    // already reused for something else.
    acks.reset();
    close(fd);
    printPublisherLine(done, packets.size(), 0, 0, sent.firstNs, sent.acceptedNs, doneNs, 0);
    return done ? 0 : 2;
}

} // namespace e2e
