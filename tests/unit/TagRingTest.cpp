// The per-tag value queue against std::deque as the model: the same pushes,
// drops of the oldest entry, clears and copies must leave the same entries in
// the same order, across growth while the ring is wrapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "tags/TagRing.h"

namespace
{

ExternTagData entry(int64_t n)
{
    return ExternTagData { static_cast<double>(n) * 0.5, static_cast<uint8_t>(n % 251), n };
}

void expectSame(const TagRing& ring, const std::deque<ExternTagData>& model)
{
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(ring.empty(), model.empty());
    std::vector<ExternTagData> copied(ring.size());
    ring.copyTo(copied.data());
    size_t i = 0;
    for (const ExternTagData& e : ring) {
        ASSERT_EQ(e.timestamp, model[i].timestamp) << "iteration, entry " << i;
        ASSERT_EQ(ring[i].timestamp, model[i].timestamp) << "index, entry " << i;
        ASSERT_EQ(copied[i].timestamp, model[i].timestamp) << "copy, entry " << i;
        ASSERT_EQ(copied[i].value, model[i].value);
        ASSERT_EQ(copied[i].quality, model[i].quality);
        ++i;
    }
    if (!model.empty()) {
        EXPECT_EQ(ring.front().timestamp, model.front().timestamp);
        EXPECT_EQ(ring.back().timestamp, model.back().timestamp);
    }
}

TEST(TagRing, MatchesADequeUnderRandomPushesDropsAndClears)
{
    std::mt19937 rng(20261221);
    TagRing ring;
    std::deque<ExternTagData> model;
    int64_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        const unsigned op = rng() % 100;
        if (op < 60) {
            ring.push_back(entry(next));
            model.push_back(entry(next));
            ++next;
        } else if (op < 97) {
            if (model.empty())
                continue;
            ring.pop_front();
            model.pop_front();
        } else if (op < 98) {
            ring.clear();
            model.clear();
        } else {
            TagRing copy(ring);
            expectSame(copy, model);
        }
        if (step % 97 == 0) {
            SCOPED_TRACE(step);
            expectSame(ring, model);
        }
    }
    expectSame(ring, model);
}

// A bounded queue keeps the newest entries while the oldest slot moves
// round the ring; growing then must unwrap them in order.
TEST(TagRing, GrowsWhileWrappedAndKeepsABoundedQueueInItsStorage)
{
    struct Case {
        size_t bound;
        int pushes;
    };
    for (const Case c : { Case { 1, 40 }, Case { 15, 100 }, Case { 16, 100 }, Case { 17, 300 }, Case { 1000, 5000 } }) {
        SCOPED_TRACE(c.bound);
        TagRing ring;
        std::deque<ExternTagData> model;
        for (int i = 0; i < c.pushes; ++i) {
            if (ring.size() >= c.bound) {
                ring.pop_front();
                model.pop_front();
            }
            ring.push_back(entry(i));
            model.push_back(entry(i));
        }
        expectSame(ring, model);
        EXPECT_LT(ring.capacity(), 2 * c.bound + 16) << "storage grows with the bound, not with the pushes";
        // Unbounded growth from the wrapped state.
        for (int i = c.pushes; i < c.pushes + 3 * static_cast<int>(c.bound) + 20; ++i) {
            ring.push_back(entry(i));
            model.push_back(entry(i));
        }
        expectSame(ring, model);
    }
}

TEST(TagRing, SwapAndMoveHandOverTheEntries)
{
    TagRing a, b;
    for (int i = 0; i < 40; ++i)
        a.push_back(entry(i));
    a.pop_front();
    b.push_back(entry(99));
    a.swap(b);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.front().timestamp, 99);
    ASSERT_EQ(b.size(), 39u);
    EXPECT_EQ(b.front().timestamp, 1);
    TagRing moved(std::move(b));
    ASSERT_EQ(moved.size(), 39u);
    EXPECT_EQ(moved.back().timestamp, 39);
    EXPECT_TRUE(b.empty()); // NOLINT(bugprone-use-after-move): the moved-from ring is empty
    b.push_back(entry(7)); // and still usable
    EXPECT_EQ(b.front().timestamp, 7);
}

} // namespace
