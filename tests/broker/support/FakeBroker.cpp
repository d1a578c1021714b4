/*
 * Runs a scripted MQTT endpoint on loopback: an accept thread hands each incoming socket to a
 * worker thread, which wraps it in a FakeConnection and calls the test's script. The script takes
 * packets through read(), which gathers bytes in a buffer until one whole packet can be cut off,
 * and answers with byte strings built by the mqttwire functions. Reads, pauses and the accept loop
 * wait in short steps and recheck the broker's stop flag, while sends are bounded by a socket
 * timeout, so stop() can join the threads.
 */
#include "support/FakeBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace brokertest
{

namespace
{

constexpr auto kStep = std::chrono::milliseconds(20);
constexpr int kSendTimeoutSeconds = 2;

using Clock = std::chrono::steady_clock;

// Poll timeout for one step, clamped to 0 to 20 ms: 350 ms left gives 20, 7 ms left gives 7. Past
// the deadline it is 0, as poll() takes a negative value to mean no time limit.
int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kStep.count()));
}

uint16_t readUint16(const std::string& s, std::size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// The string with a 16-bit length prefix at `at`; advances `at` past it.
std::optional<std::string> readPrefixed(const std::string& s, std::size_t& at)
{
    // Both checks come before the bytes are read, and `at` moves only on success. For the bytes 00
    // 04 MQTT with `at` 0, len is 4 and `at` becomes 6.
    if (at + 2 > s.size())
        return std::nullopt;
    const std::size_t len = readUint16(s, at);
    if (at + 2 + len > s.size())
        return std::nullopt;
    std::string out = s.substr(at + 2, len);
    at += 2 + len;
    return out;
}

// Protocol name, level, flags and keep-alive precede the client id.
std::optional<std::size_t> connectPayloadStart(const WirePacket& p, int* level)
{
    if (p.type() != kConnect)
        return std::nullopt;
    std::size_t at = 0;
    if (!readPrefixed(p.body, at) || at + 4 > p.body.size())
        return std::nullopt;
    if (level)
        *level = static_cast<unsigned char>(p.body[at]);
    // One byte of level, one of flags and two of keep-alive: after the name MQTT `at` is 6, so the
    // client id starts at 10.
    return at + 4;
}

} // namespace

namespace mqttwire
{

// Emits seven bits per byte, lowest group first, with the top bit set while more follow. 321 gives
// 65 with 2 left over, so 0xC1, then 0x02. Zero still yields one byte, because the loop body runs
// before its test.
std::string remainingLength(std::size_t n)
{
    std::string out;
    do {
        unsigned char digit = n % 128;
        n /= 128;
        if (n > 0)
            digit |= 0x80;
        out.push_back(static_cast<char>(digit));
    } while (n > 0 && out.size() < 4);
    return out;
}

std::string uint16(uint16_t v) { return std::string { static_cast<char>(v >> 8), static_cast<char>(v & 0xFF) }; }

std::string lengthPrefixed(const std::string& bytes) { return uint16(static_cast<uint16_t>(bytes.size())) + bytes; }

std::string frame(uint8_t header, const std::string& body)
{
    return std::string(1, static_cast<char>(header)) + remainingLength(body.size()) + body;
}

std::string connack(int returnCode, bool sessionPresent)
{
    return frame(
        kConnack << 4, std::string { static_cast<char>(sessionPresent ? 1 : 0), static_cast<char>(returnCode) });
}

std::string suback(uint16_t packetId, const std::vector<int>& grantedQos)
{
    std::string body = uint16(packetId);
    for (int q : grantedQos)
        body.push_back(static_cast<char>(q));
    return frame(kSuback << 4, body);
}

std::string publish(
    int qos, uint16_t packetId, bool dup, const std::string& topic, const std::string& payload, bool retain)
{
    // For qos 1 with dup and no retain this is 0x30 | 0x08 | 0x02 = 0x3A.
    const uint8_t header = static_cast<uint8_t>(kPublish << 4 | (dup ? 0x08 : 0) | (qos & 3) << 1 | (retain ? 1 : 0));
    std::string body = lengthPrefixed(topic);
    if (qos > 0)
        body += uint16(packetId);
    return frame(header, body + payload);
}

std::string puback(uint16_t packetId) { return frame(kPuback << 4, uint16(packetId)); }

std::string pingresp() { return frame(kPingresp << 4, ""); }

std::optional<uint16_t> packetId(const WirePacket& p)
{
    switch (p.type()) {
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
    case kSubscribe:
    case kUnsubscribe:
        break;
    default:
        return std::nullopt;
    }
    if (p.body.size() < 2)
        return std::nullopt;
    return readUint16(p.body, 0);
}

std::optional<std::string> connectClientId(const WirePacket& p)
{
    const std::optional<std::size_t> start = connectPayloadStart(p, nullptr);
    if (!start)
        return std::nullopt;
    std::size_t at = *start;
    return readPrefixed(p.body, at);
}

std::optional<int> connectProtocolLevel(const WirePacket& p)
{
    int level = 0;
    if (!connectPayloadStart(p, &level))
        return std::nullopt;
    return level;
}

} // namespace mqttwire

FakeConnection::FakeConnection(FakeBroker& broker, int fd, int number)
    : broker_(broker)
    , fd_(fd)
    , number_(number)
{
    // A client that stops reading must not block a script's write for ever.
    timeval tv { kSendTimeoutSeconds, 0 };
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

FakeConnection::~FakeConnection() { close(); }

// Makes sure that inbuf_ holds at least n bytes, without removing any. Buffered bytes are counted
// first, so a packet that has arrived whole can still be read after the peer closed or the
// deadline passed.
FakeConnection::Fill FakeConnection::fillTo(std::size_t n, Clock::time_point deadline)
{
    while (inbuf_.size() < n) {
        if (broker_.stopping())
            return Fill::Stopping;
        if (peerClosed_ || fd_ < 0)
            return Fill::Closed;
        if (Clock::now() >= deadline)
            return Fill::Timeout;
        pollfd p { fd_, POLLIN, 0 };
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready <= 0)
            continue;
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got > 0) {
            inbuf_.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            peerClosed_ = true;
        }
    }
    return Fill::Ok;
}

// Removes bytes from inbuf_ only once the whole packet is there. After a Timeout the partial
// packet stays buffered, and the next call parses it again from its first byte.
ReadResult FakeConnection::read(WirePacket& out, std::chrono::milliseconds timeout)
{
    if (broken_)
        return ReadResult::Malformed;
    const auto deadline = Clock::now() + timeout;
    std::size_t length = 0;
    // Index 0 is the packet header, so the length starts at index 1. For C1 02 the loop adds 65
    // and 2 << 7 = 256, giving 321; `used` ends at 2, and the increment after the loop makes it
    // the header size, 3.
    std::size_t used = 1;
    for (int shift = 0;; shift += 7, ++used) {
        const Fill f = fillTo(used + 1, deadline);
        if (f != Fill::Ok)
            return f == Fill::Timeout ? ReadResult::Timeout
                                      : (f == Fill::Closed ? ReadResult::Closed : ReadResult::Stopping);
        const unsigned char digit = static_cast<unsigned char>(inbuf_[used]);
        length |= static_cast<std::size_t>(digit & 0x7F) << shift;
        if ((digit & 0x80) == 0)
            break;
        if (used == 4) {
            broken_ = true;
            broker_.countMalformed();
            return ReadResult::Malformed;
        }
    }
    ++used;
    // Checked before waiting for the body, so a huge announced length is not buffered. The bad
    // header stays in inbuf_, and broken_ keeps later reads from parsing it again.
    if (length > broker_.options().maxPacketBytes) {
        broken_ = true;
        broker_.countMalformed();
        return ReadResult::Malformed;
    }
    const Fill f = fillTo(used + length, deadline);
    if (f != Fill::Ok)
        return f == Fill::Timeout ? ReadResult::Timeout
                                  : (f == Fill::Closed ? ReadResult::Closed : ReadResult::Stopping);
    out.header = static_cast<uint8_t>(inbuf_[0]);
    out.body = inbuf_.substr(used, length);
    inbuf_.erase(0, used + length);
    received_.push_back(out);
    broker_.countPacket(out.type());
    return ReadResult::Packet;
}

std::optional<WirePacket> FakeConnection::readPacket(std::chrono::milliseconds timeout)
{
    WirePacket p;
    if (read(p, timeout) != ReadResult::Packet)
        return std::nullopt;
    return p;
}

std::optional<WirePacket> FakeConnection::readUntil(int type, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The timeout spans all packets read here, not each one. Less than 1 ms left truncates to
        // 0 and ends the wait, so a timeout of 0 returns none even if a packet is buffered.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<WirePacket> p = readPacket(left);
        if (!p)
            return std::nullopt;
        // Tested before the ping reply, so a caller waiting for a PINGREQ gets it unanswered.
        if (p->type() == type)
            return p;
        if (p->type() == kPingreq)
            send(mqttwire::pingresp());
    }
}

// Consumes the first packet whatever its type. A nonzero returnCode does not close the socket; a
// script that plays a refusal must close it or return.
std::optional<WirePacket> FakeConnection::handshake(int returnCode, std::chrono::milliseconds timeout)
{
    std::optional<WirePacket> connect = readPacket(timeout);
    if (!connect || connect->type() != kConnect)
        return std::nullopt;
    clientId_ = mqttwire::connectClientId(*connect).value_or("");
    send(mqttwire::connack(returnCode));
    return connect;
}

std::vector<WirePacket> FakeConnection::drain(std::chrono::milliseconds timeout)
{
    std::vector<WirePacket> out;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return out;
        WirePacket p;
        if (read(p, left) != ReadResult::Packet)
            return out;
        out.push_back(p);
        if (p.type() == kPingreq)
            send(mqttwire::pingresp());
    }
}

// Loops because the kernel may take only part of the bytes. True means that the kernel took them
// all, not that the peer has read them.
bool FakeConnection::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size() && !broker_.stopping()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return sent == bytes.size();
}

void FakeConnection::shutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void FakeConnection::close()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    // Makes a second call, such as the destructor's, a no-op and keeps later reads and sends off a
    // descriptor number the system may have reused.
    fd_ = -1;
}

void FakeConnection::pause(std::chrono::milliseconds d)
{
    const auto deadline = Clock::now() + d;
    while (!broker_.stopping() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::min<Clock::duration>(kStep, deadline - Clock::now()));
}

FakeBroker::FakeBroker(ConnectionScript script, FakeBrokerOptions options)
    : script_(std::move(script))
    , options_(options)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("fake broker: no socket");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listenFd_, 128) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("fake broker: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and port_ is set. The backlog holds clients that
    // connect before the thread first runs.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeBroker::~FakeBroker()
{
    stop();
    ::close(listenFd_);
}

std::string FakeBroker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// The order matters: the flag ends the loops, joining the accept thread means that no worker can
// be added, and then the remaining workers are joined. A script that loops without reading,
// sending or pausing has to check for the stop itself.
void FakeBroker::stop()
{
    stop_.store(true);
    if (acceptThread_.joinable())
        acceptThread_.join();
    reapWorkers(true);
}

uint64_t FakeBroker::packetsSeen() const
{
    uint64_t n = 0;
    for (const auto& c : byType_)
        n += c.load();
    return n;
}

void FakeBroker::acceptLoop()
{
    const auto end = Clock::now() + options_.lifetime;
    while (!stop_.load() && Clock::now() < end) {
        reapWorkers(false);
        if (liveWorkers() >= options_.maxLiveConnections) {
            std::this_thread::sleep_for(kStep);
            continue;
        }
        pollfd p { listenFd_, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(kStep.count())) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            startWorker(fd);
    }
}

void FakeBroker::startWorker(int fd)
{
    const int number = connections_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(workersMutex_);
    // A list keeps its elements in place, so the reference captured by the thread stays valid
    // while other workers are added or erased.
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, fd, number, &w] {
        {
            // The inner block closes the socket before the counter changes, so a connection
            // counted by finishedConnections() is already closed. `done` comes last, which keeps
            // the reaper's join() short.
            FakeConnection c(*this, fd, number);
            if (script_)
                script_(c);
        }
        finished_.fetch_add(1);
        w.done.store(true);
    });
}

// Without `all`, only workers that have set `done` are joined, so a running script does not hold
// up the accept loop.
void FakeBroker::reapWorkers(bool all)
{
    std::lock_guard<std::mutex> lock(workersMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!all && !it->done.load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = workers_.erase(it);
    }
}

std::size_t FakeBroker::liveWorkers()
{
    std::lock_guard<std::mutex> lock(workersMutex_);
    return workers_.size();
}

} // namespace brokertest
