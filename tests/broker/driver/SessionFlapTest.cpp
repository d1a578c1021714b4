// A connection that the broker drops right after accepting it: the session
// must treat it as a made (and lost) connection, not as a connect timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"

using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// Accepts MQTT clients on a loopback port, answers CONNECT with an accepting
// CONNACK and closes the connection at once. Bounded: it ends with the object.
class FlappingBroker
{
public:
    FlappingBroker()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~FlappingBroker()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p { fd_, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char buf[512];
            pollfd cp { c, POLLIN, 0 };
            if (poll(&cp, 1, 2000) > 0 && read(c, buf, sizeof buf) > 0 && (buf[0] & 0xF0) == 0x10) {
                const unsigned char connack[] = { 0x20, 0x02, 0x00, 0x00 };
                (void)!write(c, connack, sizeof connack);
                ++accepted_;
            }
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ { false };
    std::atomic<int> accepted_ { 0 };
    std::thread thread_;
};

class SessionFlap : public DriverFixture
{
};

TEST_F(SessionFlap, ConnectionLostBeforeTheThreadLooksIsNoTimeout)
{
    FlappingBroker flapping;
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(flapping.port());
    startDriver("<Options><BrokerList>" + brokerXml("P", flapping.port())
            + brokerXml("S", 1, "Role=\"SECONDARY\" FailoverOf=\"P\"")
            + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"PUB\" Broker=\"P\" Topic=\"t\"/>"
              "</SessionList><Tags/></Options>",
        0);
    // The session goes back to the same broker after each lost connection.
    ASSERT_TRUE(log_->waitFor("[Session s] connecting to " + uri, 8s, 2));
    EXPECT_GE(flapping.accepted(), 1);
    EXPECT_GE(log_->count("[Session s] disconnected, cleaning up"), 1u);
    EXPECT_EQ(log_->count("failover"), 0u);
    EXPECT_EQ(log_->count("connecting to tcp://127.0.0.1:1 "), 0u);
}

} // namespace
