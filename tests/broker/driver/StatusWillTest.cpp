// The status topic's state against a real broker: the retained "online"
// when the carrying connection is made, and "offline" as its will when the
// host dies and before a deliberate stop, each checked against the schema.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "StatusDocs.h"
#include "config/MqttGlobals.h"

using namespace statustest;

namespace
{

// The driver as a plug-in in a host process of its own, so that the host can
// die without closing anything.
class StatusWill : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker_.isRunning()) << broker_.lastError();
        ASSERT_TRUE(observer_.connect(broker_.uri(), "observer")) << observer_.lastError();
        ASSERT_TRUE(observer_.subscribe("gw/1/state", 1));
    }

    std::string hostOutput() const { return host_.output(); }

    // Starts the host and waits for its "online" state.
    minijson::Value startHost()
    {
        const std::string config = dir_.file("driver.xml");
        writeTextFile(config, statusConfig(broker_.port()));
        host_.start(config);
        EXPECT_GT(host_.pid(), 0);
        const auto online = observer_.waitForTopic("gw/1/state", 15s);
        if (!online) {
            ADD_FAILURE() << "no online state\n" << hostOutput();
            return {};
        }
        docs_.add(*online);
        const minijson::Value doc = parsed(online->payload);
        EXPECT_EQ(doc["state"].text, "online");
        EXPECT_FALSE(doc.has("reason"));
        expectHeader(doc, host_.pid());
        EXPECT_TRUE(doc["sessions"][0]["connected"].boolean);
        EXPECT_FALSE(doc["sessions"][0].has("counters"));
        observer_.clear();
        return doc;
    }

    // Waits for the next state and checks the retained one is the same.
    void expectOffline(const char* reason)
    {
        const auto offline = observer_.waitForTopic("gw/1/state", 10s);
        ASSERT_TRUE(offline.has_value()) << hostOutput() << broker_.logText();
        docs_.add(*offline);
        const minijson::Value doc = parsed(offline->payload);
        EXPECT_EQ(doc["state"].text, "offline");
        EXPECT_EQ(doc["reason"].text, reason);
        expectHeader(doc, host_.pid());
        const auto kept = retainedState(broker_);
        ASSERT_TRUE(kept.has_value());
        EXPECT_TRUE(kept->retained);
        EXPECT_EQ(kept->payload, offline->payload);
        // Nothing after it: a deliberate stop leaves no will, a dead host no
        // second word.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(observer_.messages().size(), 1u);
        docs_.add(observer_.messages());
        docs_.expectAllValid();
    }

    MosquittoBroker broker_;
    TestClient observer_;
    TempDir dir_ { "statushost" };
    HostProcess host_ { dir_.file("host.txt") };
    StatusDocs docs_;
};

TEST_F(StatusWill, OnlineIsRetainedOnConnect)
{
    const minijson::Value online = startHost();
    const auto kept = retainedState(broker_);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->retained);
    EXPECT_EQ(parsed(kept->payload)["state"].text, "online");
    EXPECT_EQ(parsed(kept->payload)["startTime"].text, online["startTime"].text);
    docs_.add(*kept);
    docs_.expectAllValid();
}

TEST_F(StatusWill, KilledHostLeavesOfflineAsItsWill)
{
    startHost();
    ASSERT_EQ(::kill(host_.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitForExit(host_.pid(), 5s));
    expectOffline("connectionLost");
    host_.forget();
}

TEST_F(StatusWill, DeliberateStopSaysOfflineAndLeavesNoWill)
{
    startHost();
    ASSERT_EQ(::kill(host_.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(waitForExit(host_.pid(), 10s, &status)) << hostOutput();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectOffline("stopped");
    host_.forget();
}

} // namespace
