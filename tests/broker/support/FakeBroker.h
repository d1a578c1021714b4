// A scripted stand-in for an MQTT 3.1.1 broker on a private 127.0.0.1 port,
// for the protocol cases a real broker never produces: refused connections,
// acknowledgements that never come, malformed packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brokertest
{

// Control packet types of MQTT 3.1.1.
enum PacketType : int {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

// One control packet as it came off the wire.
struct WirePacket {
    uint8_t header = 0; // type in the high nibble, flags in the low one
    std::string body; // the bytes counted by the remaining length
    int type() const { return header >> 4; }
    int flags() const { return header & 0x0F; }
};

// Byte builders and parsers of MQTT 3.1.1 packets. The builders write valid
// packets; tests corrupt the bytes themselves.
namespace mqttwire
{

// The variable-length encoding (1 to 4 bytes) of a remaining length.
std::string remainingLength(std::size_t n);
std::string uint16(uint16_t v);
// A string with its 16-bit length prefix; the bytes are taken as they are.
std::string lengthPrefixed(const std::string& bytes);
std::string frame(uint8_t header, const std::string& body);

std::string connack(int returnCode, bool sessionPresent = false);
std::string suback(uint16_t packetId, const std::vector<int>& grantedQos);
// qos 0 carries no packet identifier.
std::string publish(
    int qos, uint16_t packetId, bool dup, const std::string& topic, const std::string& payload, bool retain = false);
std::string puback(uint16_t packetId);
std::string pingresp();

// The packet identifier of a PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE or
// UNSUBSCRIBE; none when the packet is of another type or too short.
std::optional<uint16_t> packetId(const WirePacket& p);
// The client identifier of a CONNECT (3.1.1 or 3.1); none when malformed.
std::optional<std::string> connectClientId(const WirePacket& p);
// The protocol level byte of a CONNECT (4 for 3.1.1, 3 for 3.1).
std::optional<int> connectProtocolLevel(const WirePacket& p);

} // namespace mqttwire

class FakeBroker;

enum class ReadResult { Packet, Timeout, Closed, Malformed, Stopping };

// One accepted connection, handed to the broker's script on a thread of its
// own. Only that thread uses the object; it is closed when the script returns.
class FakeConnection
{
public:
    FakeConnection(FakeBroker& broker, int fd, int number);
    ~FakeConnection();
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    // 1 for the first connection the broker accepted, and so on.
    int number() const { return number_; }
    // Set by handshake() from the CONNECT; empty before.
    const std::string& clientId() const { return clientId_; }

    // Reads one whole packet within timeout. A remaining length that does
    // not end within 4 bytes or exceeds the broker's packet bound is
    // Malformed; the connection is unusable afterwards.
    ReadResult read(WirePacket& out, std::chrono::milliseconds timeout);
    std::optional<WirePacket> readPacket(std::chrono::milliseconds timeout);
    // Reads until a packet of the given type arrives, answering PINGREQ on
    // the way; none when the time runs out or the peer closes first.
    std::optional<WirePacket> readUntil(int type, std::chrono::milliseconds timeout);
    // Reads the CONNECT and answers it with CONNACK(returnCode). Returns the
    // CONNECT, or none when no CONNECT came within timeout.
    std::optional<WirePacket> handshake(int returnCode, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads packets until the peer closes, the time runs out or a packet is
    // malformed, answering PINGREQ; returns what was read.
    std::vector<WirePacket> drain(std::chrono::milliseconds timeout);

    bool send(const std::string& bytes);
    // Ends the sending side (FIN); the peer may still be read from.
    void shutdownWrite();
    void close();
    bool peerClosed() const { return peerClosed_; }
    // Every packet read on this connection, in order.
    const std::vector<WirePacket>& received() const { return received_; }
    // Sleeps in short steps, ending early when the broker stops.
    void pause(std::chrono::milliseconds d);

private:
    enum class Fill { Ok, Timeout, Closed, Stopping };
    Fill fillTo(std::size_t n, std::chrono::steady_clock::time_point deadline);

    FakeBroker& broker_;
    int fd_ = -1;
    int number_ = 0;
    std::string clientId_;
    std::string inbuf_;
    bool peerClosed_ = false;
    bool broken_ = false;
    std::vector<WirePacket> received_;
};

using ConnectionScript = std::function<void(FakeConnection&)>;

struct FakeBrokerOptions {
    std::chrono::seconds lifetime { 150 }; // no connection is accepted after this
    std::size_t maxPacketBytes = 1 << 16; // larger packets are Malformed
    std::size_t maxLiveConnections = 256; // further clients wait in the backlog
};

// Listens on 127.0.0.1 at a kernel-chosen port from construction to
// destruction and runs `script` for each accepted connection on a thread of
// that connection. Every read and write is bounded; the destructor stops
// the accept loop and every connection thread and joins them.
class FakeBroker
{
public:
    explicit FakeBroker(ConnectionScript script, FakeBrokerOptions options = {});
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    int port() const { return port_; }
    std::string uri() const;
    // Idempotent; the destructor calls it. Scripts see reads end at once.
    void stop();
    bool stopping() const { return stop_.load(); }
    const FakeBrokerOptions& options() const { return options_; }

    // Counters; any thread.
    int connections() const { return connections_.load(); }
    int finishedConnections() const { return finished_.load(); }
    uint64_t packetsSeen() const;
    uint64_t packetsSeen(int type) const { return byType_[type & 0x0F].load(); }
    uint64_t malformedSeen() const { return malformed_.load(); }

private:
    friend class FakeConnection;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done { false };
    };

    void acceptLoop();
    void startWorker(int fd);
    void reapWorkers(bool all);
    std::size_t liveWorkers();
    void countPacket(int type) { byType_[type & 0x0F].fetch_add(1); }
    void countMalformed() { malformed_.fetch_add(1); }

    ConnectionScript script_; // read-only after construction
    FakeBrokerOptions options_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ { false };
    std::atomic<int> connections_ { 0 };
    std::atomic<int> finished_ { 0 };
    std::atomic<uint64_t> byType_[16] = {};
    std::atomic<uint64_t> malformed_ { 0 };
    std::mutex workersMutex_;
    std::list<Worker> workers_; // workersMutex_; appended and reaped by the accept thread, drained by stop()
    std::thread acceptThread_;
};

} // namespace brokertest
