// A session that cannot connect must not leave its tags reading fresh. With
// a <Drv> that sets no DefaultQuality the tags load with quality 0, so
// until a connection attempt fails or times out a host reads the initial
// value as a fresh reading; after it, every tag of the session carries 0x40
// (not topical) as after a lost connection, and the next value that arrives
// or is written sets the byte as always.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "session/SessionCallbacks.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

constexpr int kSubTag = 0; // "v" of the subscribing session "s"
constexpr int kPubTag = 1; // "w" of the publishing session "p"

// No DefaultQuality: the tags start at 0, the case the mend is for.
std::string config(int port, const std::string& sessionAttrs, const std::string& brokerAttrs = "")
{
    return "<Options><Drv name=\"t\" LogLevel=\"1\"/><BrokerList>" + brokerXml("P", port, brokerAttrs)
        + "</BrokerList><SessionList>"
          "<Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" QoS=\"1\" "
        + sessionAttrs
        + "/>"
          "<Session Name=\"p\" Direction=\"PUB\" Broker=\"P\" Topic=\"out/p\" PublishMode=\"0\" "
        + sessionAttrs
        + "/>"
          "</SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\" Init=\"3\"/>"
          "<Tag Name=\"w\" Session=\"p\" JSONPath=\"w\"/></Tags></Options>";
}

class FreshQuality : public DriverFixture
{
protected:
    int quality(int tag)
    {
        ExternTagData d {};
        EXPECT_EQ(driver_.readTag(tag, &d), 0);
        return d.quality;
    }

    bool qualityBecomes(int tag, int wanted, std::chrono::milliseconds within)
    {
        return waitUntil([&] { return quality(tag) == wanted; }, within);
    }

    // Both sessions' tags read not topical; the initial value is kept.
    void expectNotTopical()
    {
        EXPECT_TRUE(qualityBecomes(kSubTag, 0x40, 5s)) << "quality " << quality(kSubTag);
        EXPECT_TRUE(qualityBecomes(kPubTag, 0x40, 5s)) << "quality " << quality(kPubTag);
        ExternTagData d {};
        ASSERT_EQ(driver_.readTag(kSubTag, &d), 0);
        EXPECT_EQ(d.value, 3);
    }

    // A host write sets the byte back to 0 as always, connected or not.
    void expectWriteIsFresh()
    {
        ExternTagData d { 4.5, 0x40, 0 };
        ASSERT_EQ(driver_.writeTag(kPubTag, &d), 0);
        EXPECT_EQ(quality(kPubTag), 0);
    }
};

TEST_F(FreshQuality, BrokerDownAtStartMarksTagsUntilAValueArrives)
{
    BrokerOptions opts;
    opts.startNow = false; // nothing listens on the port yet
    MosquittoBroker broker(opts);
    startDriver(config(broker.port(), ""), 2);
    ASSERT_TRUE(log_->waitFor("[Session s] connect failed rc=", 10s));
    expectNotTopical();
    expectWriteIsFresh();

    // Once the broker is there, the next arrival is fresh.
    ASSERT_TRUE(broker.start()) << broker.lastError();
    ASSERT_TRUE(log_->waitFor("[Session s] connected to broker", 20s));
    TestClient feeder;
    ASSERT_TRUE(feeder.connect(broker.uri(), "feeder")) << feeder.lastError();
    ASSERT_TRUE(feeder.publish("in/s", "{\"v\":7}", 1, true)) << feeder.lastError();
    ASSERT_TRUE(waitUntil(
        [&] {
            ExternTagData d {};
            return driver_.readTag(kSubTag, &d) == 0 && d.value == 7 && d.quality == 0;
        },
        10s));
}

// The same under either protocol version: MQTT 5 reports the refusal
// through its own callback, which marks, counts and records alike.
class FreshQualityRefused : public FreshQuality, public testing::WithParamInterface<int>
{
};

TEST_P(FreshQualityRefused, RefusingBrokerMarksTagsAndRecordsTheLine)
{
    BrokerOptions opts;
    opts.passwordAuth = true;
    opts.user = "alice";
    opts.password = "right";
    MosquittoBroker broker(opts);
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    startDriver(config(broker.port(), "Username=\"alice\" Password=\"wrong\"",
                    "ProtocolVersion=\"" + std::to_string(GetParam()) + "\""),
        2);
    ASSERT_TRUE(log_->waitFor("[Session s] connect failed rc=", 10s));
    expectNotTopical();
    expectWriteIsFresh();
    EXPECT_EQ(log_->count("[Session s] connected to broker"), 0u);
    // The status document's last error is the refusal.
    std::string text;
    int64_t wallMs = 0;
    ASSERT_TRUE(g_sessions[0].counters.lastError.read(text, wallMs));
    EXPECT_EQ(text.rfind("[Session s] connect failed rc=", 0), 0u) << text;
    EXPECT_GT(connectFailureCount(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(ProtocolVersion, FreshQualityRefused, testing::Values(4, 5),
    [](const testing::TestParamInfo<int>& info) { return info.param == 5 ? "mqtt5" : "mqtt311"; });

// A listener that takes the TCP connection (the kernel completes it) but
// never answers sends no failure report: the end of the connect wait marks
// the tags. A bare listening socket that never accepts is that host exactly,
// where a stopped broker process can be woken by the system under load.
class SilentListener
{
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0
            || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(FreshQuality, SilentHostMarksTagsAtTheConnectTimeout)
{
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    startDriver(config(silent.port(), ""), 2);
    EXPECT_EQ(quality(kSubTag), 0);
    ASSERT_TRUE(log_->waitFor("[Session s] connect timeout on", 20s));
    EXPECT_EQ(log_->count("[Session s] connect failed"), 0u);
    expectNotTopical();
    stopDriver();
}

} // namespace
