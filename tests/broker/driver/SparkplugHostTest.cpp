// The node's death certificate when its host process dies (kill -9: the
// broker publishes the will) and when it stops (the node publishes it): the
// bdSeq of the birth it ends, QoS 1, not retained, and read by the Eclipse
// Tahu codec.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "HostProcess.h"
#include "SparkplugBrokerSupport.h"
#include "SparkplugPeer.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "payload/SparkplugCodec.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace sparkplugtest;
using namespace std::chrono_literals;

namespace
{

// The driver as a plug-in in a host process of its own, so that the host can
// die without closing anything.
class SparkplugHost : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(HostProcess::built()); }

    std::string hostOutput() const { return host_.output(); }

    // Starts the host and waits for the node's birth.
    void startHost()
    {
        const std::string config = dir_.file("driver.xml");
        writeTextFile(config, spConfig(brokerXml("P", broker_.port()), "PublishMode=\"1\""));
        host_.start(config);
        ASSERT_GT(host_.pid(), 0);
        ASSERT_EQ(watch_.waitOn(kBirth, 1, 10s).size(), 1u) << hostOutput();
    }

    void expectDeathOfFirstBirth()
    {
        const auto deaths = watch_.waitOn(kDeath, 1, 10s);
        ASSERT_EQ(deaths.size(), 1u) << hostOutput() << broker_.logText();
        EXPECT_EQ(deaths[0].qos, 1);
        EXPECT_FALSE(deaths[0].retained);
        EXPECT_EQ(bdSeqOf(deaths[0]), bdSeqOf(watch_.on(kBirth).front()));
        std::string why;
        const sparkplugpeer::Payload p = sparkplugpeer::decodeOne(deaths[0].payload, why);
        ASSERT_EQ(why, "");
        ASSERT_EQ(p.metrics.size(), 1u);
        EXPECT_EQ(p.metrics[0].name, "bdSeq");
        EXPECT_EQ(p.metrics[0].value, "0");
    }

    MosquittoBroker broker_;
    Watcher watch_ { broker_, "watcher" };
    TempDir dir_ { "drvhost" };
    HostProcess host_ { dir_.file("host.txt") };
};

TEST_F(SparkplugHost, KilledHostLeavesItsDeath)
{
    startHost();
    ASSERT_EQ(::kill(host_.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitForExit(host_.pid(), 5s));
    host_.forget();
    expectDeathOfFirstBirth();
}

TEST_F(SparkplugHost, StoppedHostPublishesItsDeath)
{
    startHost();
    ASSERT_EQ(::kill(host_.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(waitForExit(host_.pid(), 10s, &status)) << hostOutput();
    host_.forget();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(hostOutput().find("[Session sp] NDEATH bdSeq=0"), std::string::npos) << hostOutput();
    expectDeathOfFirstBirth();
}

} // namespace
