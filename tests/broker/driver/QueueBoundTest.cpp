// The per-tag queue under bursts far larger than its bound: the host reads
// exactly the newest entries, in order, and the bound holds burst after burst.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

struct BoundCase {
    int maxQueueSize; // 0: unbounded
    int burst; // messages per burst
    int bursts;
};

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << "bound " << c.maxQueueSize << ", " << c.bursts << " x " << c.burst << " messages";
}

std::string describe(const testing::TestParamInfo<BoundCase>& info)
{
    return "Bound" + std::to_string(info.param.maxQueueSize) + "Burst" + std::to_string(info.param.burst);
}

BrokerOptions unlimitedQueues()
{
    BrokerOptions o;
    // The broker must never drop a QoS 1 message it holds for the driver.
    o.extraConfig = { "max_queued_messages 0" };
    return o;
}

class QueueBound : public DriverFixture, public testing::WithParamInterface<BoundCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(broker_.isRunning()) << broker_.lastError(); }

    bool subscribed()
    {
        return waitUntil([&] { return broker_.logText().find("Sending SUBACK to q\n") != std::string::npos; }, 10s);
    }

    // Sends {"v":first} .. {"v":first+count-1} at QoS 1 from one connection.
    // The command line client keeps many publishes in flight, so a burst
    // reaches the broker far faster than the driver can take it.
    void sendBurst(int first, int count)
    {
        std::string lines;
        for (int seq = first; seq < first + count; ++seq)
            lines += "{\"v\":" + std::to_string(seq) + "}\n";
        const std::string file = burstDir_.file("burst-" + std::to_string(first) + ".txt");
        writeTextFile(file, lines);
        const CommandResult sent = runCommand({ "sh", "-c",
                                                  "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port())
                                                      + " -i burst -t in/q -q 1 -l < '" + file + "'" },
            60s);
        ASSERT_EQ(sent.exitCode, 0) << sent.output;
    }

    double current()
    {
        ExternTagData d {};
        EXPECT_EQ(driver_.readTag(0, &d), 0);
        return d.value;
    }

    // Every message of the burst was received and the last one decoded.
    bool arrived(int last)
    {
        return waitUntil(
            [&] { return g_sessions[0].receiveCount.load() == static_cast<uint64_t>(last) && current() == last; }, 30s);
    }

    MosquittoBroker broker_ { unlimitedQueues() };
    TempDir burstDir_ { "bursts" };
};

TEST_P(QueueBound, HostReadsTheNewestEntriesInOrder)
{
    const BoundCase c = GetParam();
    startDriver("<Options><Drv LogLevel=\"1\"/><BrokerList>" + brokerXml("B", broker_.port())
            + "</BrokerList><SessionList><Session Name=\"q\" Direction=\"SUB\" Broker=\"B\" Topic=\"in/q\" "
              "QoS=\"1\" MaxQueueSize=\""
            + std::to_string(c.maxQueueSize)
            + "\"/></SessionList><Tags><Tag Name=\"v\" Session=\"q\" JSONPath=\"v\"/></Tags></Options>",
        1);
    ASSERT_TRUE(subscribed()) << broker_.logText();
    const size_t kept = c.maxQueueSize > 0 ? static_cast<size_t>(c.maxQueueSize) : static_cast<size_t>(c.burst);
    for (int b = 0; b < c.bursts; ++b) {
        SCOPED_TRACE("burst " + std::to_string(b + 1));
        const int last = (b + 1) * c.burst;
        ASSERT_NO_FATAL_FAILURE(sendBurst(b * c.burst + 1, c.burst));
        ASSERT_TRUE(arrived(last)) << "received " << g_sessions[0].receiveCount.load() << " of " << last;

        std::vector<ExternTagData> taken;
        ASSERT_EQ(driver_.readTagBuffer(0, taken), static_cast<int>(kept));
        ASSERT_EQ(taken.size(), kept);
        const int firstKept = last - static_cast<int>(kept) + 1;
        for (size_t j = 0; j < kept; ++j) {
            ASSERT_EQ(taken[j].value, firstKept + static_cast<int>(j)) << "entry " << j;
            ASSERT_EQ(taken[j].quality, 0) << "entry " << j;
            if (j > 0) {
                ASSERT_GE(taken[j].timestamp, taken[j - 1].timestamp) << "entry " << j;
            }
        }
        // Drained: the next read gives the current value alone.
        std::vector<ExternTagData> again;
        ASSERT_EQ(driver_.readTagBuffer(0, again), 1);
        EXPECT_EQ(again[0].value, last);
        EXPECT_EQ(again[0].quality, 0);
    }
    EXPECT_EQ(g_sessions[0].receiveCount.load(), static_cast<uint64_t>(c.burst * c.bursts));
    EXPECT_EQ(log_->count("not found in payload"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bursts, QueueBound,
    testing::Values(
        BoundCase { 1, 10, 2 }, BoundCase { 10, 100, 2 }, BoundCase { 1000, 10000, 2 }, BoundCase { 0, 5000, 1 }),
    describe);

} // namespace
