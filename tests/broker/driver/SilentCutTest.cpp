// Faults that give the session no error to react to: a broker whose packets
// vanish (a black hole: the SYN is never answered) and an established
// connection that goes silent (no FIN, no RST). Only the 10 s connect wait
// and the keep-alive can notice them. Everything runs in a private network
// namespace of the test process, so the drop rules touch nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/NetFault.h"
#include "support/Process.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

using Clock = std::chrono::steady_clock;

// Long enough that the library's ping cadence (a ping every one to two
// keep-alives here) stays inside the broker's 1.5 x keep-alive allowance on a
// loaded machine; with 2 s the broker itself sometimes drops an idle client.
constexpr int kKeepAliveS = 4;
constexpr int kReconnectS = 2;
constexpr std::chrono::milliseconds kKeepAlive = std::chrono::seconds(kKeepAliveS);
constexpr auto kReconnect = std::chrono::seconds(kReconnectS);
// What one connection may take on a loaded machine.
constexpr auto kConnectAllowance = 5s;
// The session thread's connect wait before it fails over.
constexpr auto kConnectWait = 10s;
// Slack for the test's own 10 ms log polling and a busy scheduler.
constexpr std::chrono::milliseconds kSlack = 1s;

const std::string kConnected = "[Session s] connected to broker";
const std::string kLost = "[Session s] connection lost: ";

std::string tcpUri(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::string connectingLine(int port) { return "[Session s] connecting to " + tcpUri(port) + " (clientId=s)"; }

std::string timeoutLine(int port) { return "[Session s] connect timeout on " + tcpUri(port) + " \u2014 failover"; }

std::string brokerLine(const std::string& name, int port, const std::string& extra = "")
{
    return "<Broker Name=\"" + name + "\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\" KeepAlive=\""
        + std::to_string(kKeepAliveS) + "\" ReconnectInterval=\"" + std::to_string(kReconnectS) + "\" " + extra + "/>";
}

std::string secondaryLine(const std::string& name, int port)
{
    return brokerLine(name, port, "Role=\"SECONDARY\" FailoverOf=\"P\"");
}

long long msSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

long long ms(std::chrono::milliseconds d) { return d.count(); }

void figure(const std::string& text)
{
    std::printf("NETFAULT %s\n", text.c_str());
    std::fflush(stdout);
}

// Every case starts by taking the process into its private namespace, before
// any broker, client or driver thread exists.
class SilentCut : public DriverFixture
{
protected:
    void SetUp() override
    {
        net_ = std::make_unique<NetFault>();
        if (!net_->isolated())
            GTEST_SKIP() << "no private network namespace: " << net_->error();
        ASSERT_TRUE(net_->ready()) << net_->error();
    }

    void TearDown() override
    {
        DriverFixture::TearDown();
        net_.reset();
    }

    ExternTagData tag0()
    {
        ExternTagData d {};
        driver_.readTag(0, &d);
        return d;
    }

    // A retained value, so that a subscription made at any later time still
    // delivers it; true once tag 0 holds it.
    bool feedAndSee(const MosquittoBroker& broker, double value)
    {
        TestClient feeder;
        if (!feeder.connect(broker.uri(), "feeder"))
            return false;
        if (!feeder.publish("in/s", "{\"v\":" + std::to_string(value) + "}", 1, true))
            return false;
        return waitUntil([&] { return tag0().value == value; }, 8s);
    }

    // Cuts the port until the session reports the loss, for at least 1.5
    // keep-alives, then heals it. Returns the time from cut to loss.
    std::chrono::milliseconds cutUntilLost(int port)
    {
        const auto cutAt = Clock::now();
        EXPECT_TRUE(net_->cut(port)) << net_->error();
        const size_t before = log_->count(kLost);
        const bool lost = log_->waitFor(kLost, 3 * kKeepAlive + kSlack + 2s, before + 1);
        const auto detected = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt);
        EXPECT_TRUE(lost) << "no loss reported for a silent connection";
        // Between the loss and the next attempt lies the reconnect wait, so
        // the flag cannot have been set again yet.
        EXPECT_FALSE(g_sessions[0].connected.load());
        // The callback writes the line, then marks the tags: on a slow
        // machine the mark may follow the line by a moment.
        EXPECT_TRUE(waitUntil([&] { return (tag0().quality & 0x40) != 0; }, 2s)) << "tag still topical after the loss";
        std::this_thread::sleep_until(cutAt + kKeepAlive * 3 / 2);
        EXPECT_TRUE(net_->heal(port)) << net_->error();
        return detected;
    }

    std::unique_ptr<NetFault> net_;
};

TEST_F(SilentCut, KeepAliveDetectsSilentCutAndSameBrokerServesAfterHeal)
{
    MosquittoBroker primary;
    MosquittoBroker secondary;
    // A live secondary: had the loss advanced the chain, it would be used.
    startDriver(subConfig(brokerLine("P", primary.port()) + secondaryLine("S1", secondary.port())), 1);
    ASSERT_TRUE(log_->waitFor(kConnected, kConnectAllowance * 2));
    ASSERT_TRUE(feedAndSee(primary, 1));
    // A connection lost before the session thread's next look counts as a
    // failed attempt, so this one is kept up for a while first.
    std::this_thread::sleep_for(500ms);

    const auto detected = cutUntilLost(primary.port());
    const auto healedAt = Clock::now();
    // Silent means nothing told the client: only the keep-alive could.
    EXPECT_GE(detected, kKeepAlive / 2);
    EXPECT_LE(detected, 3 * kKeepAlive + kSlack);
    EXPECT_EQ(log_->count(kLost), 1u);

    ASSERT_TRUE(log_->waitFor(kConnected, kReconnect + kSlack + kConnectAllowance, 2));
    const long long back = msSince(healedAt);
    figure("case=silent-cut keepalive_s=" + std::to_string(kKeepAliveS) + " detected_ms=" + std::to_string(ms(detected))
        + " back_ms=" + std::to_string(back));

    const std::vector<std::string> expected = { tcpUri(primary.port()), tcpUri(primary.port()) };
    EXPECT_EQ(connectingUris(log_->text()), expected);
    EXPECT_EQ(log_->count("failover"), 0u);
    EXPECT_EQ(g_sessions[0].lostCount.load(), 1u);
    EXPECT_TRUE(log_->waitFor("[Session s] subscribed to 'in/s' (QoS 1)", 5s, 2));
    const auto receivedBefore = g_sessions[0].receiveCount.load();
    EXPECT_TRUE(feedAndSee(primary, 2));
    EXPECT_GT(g_sessions[0].receiveCount.load(), receivedBefore);
    EXPECT_EQ(tag0().quality, 0);
}

TEST_F(SilentCut, BlackHoledPrimaryIsWaitedOutThenSecondaryServes)
{
    // The primary's broker runs: only the dropped SYNs keep the session off it.
    MosquittoBroker primary;
    MosquittoBroker secondary;
    ASSERT_TRUE(net_->blackHole(primary.port())) << net_->error();
    startDriver(subConfig(brokerLine("P", primary.port()) + secondaryLine("S1", secondary.port())), 1);
    ASSERT_TRUE(log_->waitFor(connectingLine(primary.port()), kConnectAllowance));
    const auto startedAt = Clock::now();

    ASSERT_TRUE(log_->waitFor(timeoutLine(primary.port()), kConnectWait + kSlack * 5));
    const long long waited = msSince(startedAt);
    ASSERT_TRUE(log_->waitFor(kConnected, kConnectAllowance * 2));
    const long long reached = msSince(startedAt);
    figure("case=black-hole-primary waited_ms=" + std::to_string(waited) + " reached_ms=" + std::to_string(reached));

    EXPECT_GE(waited, ms(kConnectWait - kSlack / 2));
    EXPECT_LE(reached, ms(kConnectWait + kConnectAllowance * 2));
    const std::string text = log_->text();
    // Unlike a refusal, an unanswered SYN reports nothing during the wait.
    EXPECT_EQ(text.substr(0, text.find(timeoutLine(primary.port()))).find("connect failed"), std::string::npos);
    const std::vector<std::string> expected = { tcpUri(primary.port()), tcpUri(secondary.port()) };
    EXPECT_EQ(connectingUris(text), expected);
    EXPECT_EQ(primary.logText().find(" as s ("), std::string::npos) << "the session reached the black-holed broker";
    EXPECT_TRUE(feedAndSee(secondary, 42));
}

TEST_F(SilentCut, TwoBlackHolesAreWaitedOutInChainOrder)
{
    MosquittoBroker primary;
    MosquittoBroker first;
    MosquittoBroker second;
    ASSERT_TRUE(net_->blackHole(primary.port())) << net_->error();
    ASSERT_TRUE(net_->blackHole(first.port())) << net_->error();
    startDriver(subConfig(brokerLine("P", primary.port()) + secondaryLine("S1", first.port())
                    + secondaryLine("S2", second.port())),
        1);
    ASSERT_TRUE(log_->waitFor(connectingLine(primary.port()), kConnectAllowance));
    const auto startedAt = Clock::now();

    ASSERT_TRUE(log_->waitFor(timeoutLine(primary.port()), kConnectWait + kSlack * 5));
    const long long firstWait = msSince(startedAt);
    ASSERT_TRUE(log_->waitFor(timeoutLine(first.port()), kConnectWait + kSlack * 5));
    const long long bothWaits = msSince(startedAt);
    ASSERT_TRUE(log_->waitFor(kConnected, kConnectAllowance * 2));
    const long long reached = msSince(startedAt);
    figure("case=two-black-holes first_timeout_ms=" + std::to_string(firstWait)
        + " second_timeout_ms=" + std::to_string(bothWaits) + " reached_ms=" + std::to_string(reached));

    EXPECT_GE(firstWait, ms(kConnectWait - kSlack / 2));
    EXPECT_GE(bothWaits - firstWait, ms(kConnectWait - kSlack / 2));
    EXPECT_LE(reached, ms(2 * kConnectWait + kConnectAllowance * 2));
    const std::vector<std::string> expected = { tcpUri(primary.port()), tcpUri(first.port()), tcpUri(second.port()) };
    EXPECT_EQ(connectingUris(log_->text()), expected);
    EXPECT_EQ(log_->count("\u2014 failover"), 2u);
    EXPECT_TRUE(feedAndSee(second, 3));
}

TEST_F(SilentCut, LossOnLastSecondaryReconnectsThereNotToPrimary)
{
    MosquittoBroker primary;
    MosquittoBroker first;
    MosquittoBroker second;
    ASSERT_TRUE(net_->blackHole(primary.port())) << net_->error();
    ASSERT_TRUE(net_->blackHole(first.port())) << net_->error();
    startDriver(subConfig(brokerLine("P", primary.port()) + secondaryLine("S1", first.port())
                    + secondaryLine("S2", second.port())),
        1);
    const auto startedAt = Clock::now();
    ASSERT_TRUE(log_->waitFor(kConnected, 2 * kConnectWait + kConnectAllowance * 2));
    const long long reached = msSince(startedAt);
    ASSERT_TRUE(feedAndSee(second, 1));
    std::this_thread::sleep_for(500ms);
    // Reachable again, so a walk back along the chain would succeed and show.
    ASSERT_TRUE(net_->heal(primary.port())) << net_->error();
    ASSERT_TRUE(net_->heal(first.port())) << net_->error();

    const auto detected = cutUntilLost(second.port());
    const auto healedAt = Clock::now();
    EXPECT_LE(detected, 3 * kKeepAlive + kSlack);
    ASSERT_TRUE(log_->waitFor(kConnected, kReconnect + kSlack + kConnectAllowance, 2));
    const long long back = msSince(healedAt);
    figure("case=cut-on-last-secondary keepalive_s=" + std::to_string(kKeepAliveS)
        + " reached_s2_ms=" + std::to_string(reached) + " detected_ms=" + std::to_string(ms(detected))
        + " back_ms=" + std::to_string(back));

    // Settle: a wrong reconnection would show as a further attempt.
    std::this_thread::sleep_for(kReconnect);
    const std::vector<std::string> expected
        = { tcpUri(primary.port()), tcpUri(first.port()), tcpUri(second.port()), tcpUri(second.port()) };
    EXPECT_EQ(connectingUris(log_->text()), expected);
    EXPECT_EQ(log_->count("\u2014 failover"), 2u);
    EXPECT_EQ(g_sessions[0].lostCount.load(), 1u);
    EXPECT_TRUE(g_sessions[0].connected.load());
    EXPECT_EQ(primary.logText().find(" as s ("), std::string::npos) << "the session went back to the primary";
    EXPECT_TRUE(feedAndSee(second, 2));
}

// ---- The fault tool itself, on plain sockets ----

class Listener
{
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
            && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && listen(fd_, 8) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    // The next accepted connection, or -1 when none comes within the bound.
    int accept(std::chrono::milliseconds within) const
    {
        pollfd p { fd_, POLLIN, 0 };
        if (poll(&p, 1, static_cast<int>(within.count())) <= 0)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    static sockaddr_in loopback(int port)
    {
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// True when a TCP connection to the port is established within the bound.
bool connectsWithin(int port, std::chrono::milliseconds within)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = Listener::loopback(port);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bool ok = rc == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p { fd, POLLOUT, 0 };
        int err = -1;
        socklen_t len = sizeof err;
        ok = poll(&p, 1, static_cast<int>(within.count())) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0
            && err == 0;
    }
    close(fd);
    return ok;
}

// True when a byte can be read from fd within the bound.
bool byteArrives(int fd, std::chrono::milliseconds within)
{
    pollfd p { fd, POLLIN, 0 };
    char c = 0;
    return poll(&p, 1, static_cast<int>(within.count())) > 0 && recv(fd, &c, 1, 0) == 1;
}

bool sendByte(int fd) { return send(fd, "x", 1, MSG_NOSIGNAL) == 1; }

class NetFaultTool : public testing::Test
{
protected:
    void SetUp() override
    {
        net_ = std::make_unique<NetFault>();
        if (!net_->isolated())
            GTEST_SKIP() << "no private network namespace: " << net_->error();
        ASSERT_TRUE(net_->ready()) << net_->error();
    }

    std::unique_ptr<NetFault> net_;
};

struct FaultCase {
    const char* name;
    bool (NetFault::*apply)(int);
    bool clientToServer; // data from the connecting side still arrives
    bool serverToClient; // data from the port's side still arrives
};

const FaultCase kFaults[] = {
    { "black hole", &NetFault::blackHole, false, true },
    { "cut", &NetFault::cut, false, false },
};

TEST_F(NetFaultTool, FaultedPortAnswersNoSynUntilHealedAndOthersStayReachable)
{
    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        Listener faulted;
        Listener other;
        ASSERT_NE(faulted.port(), 0);
        ASSERT_TRUE((net_.get()->*fault.apply)(faulted.port())) << net_->error();
        EXPECT_FALSE(connectsWithin(faulted.port(), 1500ms));
        EXPECT_TRUE(connectsWithin(other.port(), 5s));
        ASSERT_TRUE(net_->heal(faulted.port())) << net_->error();
        EXPECT_TRUE(connectsWithin(faulted.port(), 5s));
    }
}

TEST_F(NetFaultTool, EstablishedConnectionLosesDataSilentlyAndRecoversAfterHeal)
{
    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        Listener listener;
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Listener::loopback(listener.port());
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const int server = listener.accept(5s);
        ASSERT_GE(server, 0);

        ASSERT_TRUE((net_.get()->*fault.apply)(listener.port())) << net_->error();
        // Sending still succeeds: nothing tells either side.
        EXPECT_TRUE(sendByte(client));
        EXPECT_TRUE(sendByte(server));
        EXPECT_EQ(byteArrives(server, 700ms), fault.clientToServer);
        EXPECT_EQ(byteArrives(client, 700ms), fault.serverToClient);

        ASSERT_TRUE(net_->heal(listener.port())) << net_->error();
        // Retransmission delivers what was held back; the connection lives.
        if (!fault.clientToServer) {
            EXPECT_TRUE(byteArrives(server, 15s));
        }
        if (!fault.serverToClient) {
            EXPECT_TRUE(byteArrives(client, 15s));
        }
        EXPECT_TRUE(sendByte(client));
        EXPECT_TRUE(byteArrives(server, 15s));
        close(client);
        close(server);
    }
}

bool tableListed(const std::string& table)
{
    return runCommand({ "/usr/sbin/nft", "list", "table", "inet", table }, 15s).exitCode == 0;
}

TEST_F(NetFaultTool, EachObjectOwnsATableThatGoesWithIt)
{
    auto another = std::make_unique<NetFault>();
    ASSERT_TRUE(another->ready()) << another->error();
    const std::string table = another->table();
    EXPECT_NE(table, net_->table());
    EXPECT_TRUE(tableListed(table));
    // Healing what was never faulted changes nothing and is no error.
    EXPECT_TRUE(another->heal(1));

    Listener listener;
    ASSERT_TRUE(another->cut(listener.port())) << another->error();
    another.reset();
    EXPECT_FALSE(tableListed(table));
    EXPECT_TRUE(tableListed(net_->table()));
    // The faults went with the table.
    EXPECT_TRUE(connectsWithin(listener.port(), 5s));
}

} // namespace
