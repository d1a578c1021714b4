// Three driver processes share one $share subscription on one broker: a
// stream of sequence-numbered QoS 1 messages is split between them, every
// message decoded by exactly one instance. (The speed of the split is a
// benchmark: bench/share.)
#include <gtest/gtest.h>

#include "support/MosquittoBroker.h"
#include "support/ShareGroupRun.h"

using namespace brokertest;

namespace
{

TEST(ScaleOut, ThreeInstancesDecodeEveryMessageOfASharedSubscriptionExactlyOnce)
{
    BrokerOptions b;
    // A member that falls behind is queued for, not dropped from.
    b.extraConfig = { "max_queued_messages 0" };
    MosquittoBroker broker(b);
    ShareRunOptions o;
    o.brokerPort = broker.port();
    o.memberPath = SHARE_MEMBER_PATH;
    o.members = 3;
    o.messages = 30000;
    const ShareRunResult r = runShareGroup(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.missing, 0);
    // No connection is lost here, so QoS 1 has nothing to deliver twice.
    EXPECT_EQ(r.duplicates, 0);
    long decoded = 0;
    for (size_t m = 0; m < r.values.size(); ++m) {
        EXPECT_GT(r.values[m].size(), 0u) << "member " << m << " got no share";
        decoded += static_cast<long>(r.values[m].size());
        RecordProperty("member" + std::to_string(m), static_cast<int>(r.values[m].size()));
    }
    EXPECT_EQ(decoded, 30000);
    RecordProperty("aggregate_rate", static_cast<int>(r.aggregateRate));
}

} // namespace
