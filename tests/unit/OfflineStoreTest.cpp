// The two offline stores against the same expectations, and what only the
// spool does: surviving a reopen, its file, and damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OfflineTestSupport.h"
#include "session/OfflineBuffer.h"
#include "session/OfflineSpool.h"

using namespace offlinetest;

namespace
{

// Runs the OfflineStoreTest cases on both stores, OfflineBuffer and OfflineSpool, through a
// StoreKind whose make function builds one for the fixture. Entries come from entry(i), and
// valuesOf turns what a store returns back into the numbers i, so order and losses can be compared
// as lists. append writes the assigned seq into the entry it is given; seqs start at 1, so in a
// fresh store value i has seq i + 1. The OfflineSpoolTest cases open spools directly to check
// reopening, file names and modes, and locking.
struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<OfflineStore>(const std::string& dir, size_t count, size_t bytes)> make;
};

class OfflineStoreTest : public testing::TestWithParam<StoreKind>
{
protected:
    std::unique_ptr<OfflineStore> make(size_t count, size_t bytes = 1 << 20)
    {
        return GetParam().make(dir_.path(), count, bytes);
    }
    // Belongs to the fixture, so it outlives the store a test holds in a local variable. A new
    // folder per test also lets makeSpool use the same client id each time without finding old
    // entries.
    TempDir dir_;
};

TEST_P(OfflineStoreTest, KeepsEveryFieldOldestFirst)
{
    auto store = make(100);
    for (int i = 0; i < 10; ++i) {
        OfflineEntry e = entry(i);
        const OfflineAppend r = store->append(e);
        EXPECT_TRUE(r.stored);
        EXPECT_EQ(r.dropped, 0u);
        EXPECT_EQ(e.seq, static_cast<uint64_t>(i + 1));
    }
    std::vector<OfflineEntry> out;
    EXPECT_EQ(store->readAfter(0, 100, out), 10u);
    for (int i = 0; i < 10; ++i) {
        const OfflineEntry want = entry(i);
        EXPECT_EQ(out[i].topic, want.topic);
        EXPECT_EQ(out[i].payload, want.payload);
        EXPECT_EQ(out[i].qos, want.qos);
        EXPECT_EQ(out[i].retain, want.retain);
        EXPECT_EQ(out[i].createdMs, want.createdMs);
    }
    EXPECT_EQ(store->count(), 10u);
    EXPECT_EQ(store->frontSeq(), 1u);
    EXPECT_EQ(store->backSeq(), 10u);
}

TEST_P(OfflineStoreTest, CountBoundDropsTheOldest)
{
    auto store = make(100);
    uint64_t dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        OfflineEntry e = entry(i);
        dropped += store->append(e).dropped;
    }
    // 1000 appends into room for 100 push out 900, one for each append after the hundredth.
    EXPECT_EQ(dropped, 900u);
    std::vector<OfflineEntry> out;
    store->readAfter(0, 1000, out);
    EXPECT_EQ(valuesOf(out), range(900, 1000));
}

TEST_P(OfflineStoreTest, ByteBoundDropsTheOldest)
{
    // Values 10 to 29 all have two digits, so every entry has the same size: 11 bytes of topic and
    // 8 of payload make 19, and the bound is 95.
    const size_t one = entry(10).topic.size() + entry(10).payload.size();
    auto store = make(1000, one * 5);
    uint64_t dropped = 0;
    for (int i = 10; i < 30; ++i) {
        OfflineEntry e = entry(i);
        dropped += store->append(e).dropped;
    }
    EXPECT_EQ(dropped, 15u);
    // The store may fill the bound exactly: five entries of 19 bytes stay, and the other 15 of the
    // 20 go.
    EXPECT_EQ(store->bytes(), one * 5);
    std::vector<OfflineEntry> out;
    store->readAfter(0, 1000, out);
    EXPECT_EQ(valuesOf(out), range(25, 30));
}

TEST_P(OfflineStoreTest, ErasesInAnyOrderAndReadsOnFromASeq)
{
    auto store = make(100);
    for (int i = 0; i < 8; ++i) {
        OfflineEntry e = entry(i);
        store->append(e);
    }
    EXPECT_TRUE(store->erase(3));
    // erase tells whether an entry was there: false for a seq already erased, and for 99, which
    // was never given.
    EXPECT_FALSE(store->erase(3));
    EXPECT_TRUE(store->erase(1));
    EXPECT_FALSE(store->erase(99));
    EXPECT_EQ(store->frontSeq(), 2u);
    std::vector<OfflineEntry> out;
    // The starting seq is excluded, and the limit counts entries returned, not the span of seqs,
    // so the gap at 3 does not shorten the result.
    store->readAfter(1, 3, out); // seqs 2, 4, 5
    EXPECT_EQ(valuesOf(out), (std::vector<int> { 1, 3, 4 }));
    // Emptied so that the next comparison sees only what the second read returns.
    out.clear();
    store->readAfter(5, 100, out);
    EXPECT_EQ(valuesOf(out), (std::vector<int> { 5, 6, 7 }));
    EXPECT_EQ(store->count(), 6u);
    // A seq is never given twice, even after its entry is gone.
    store->erase(8);
    OfflineEntry e = entry(8);
    store->append(e);
    // Seq 8 was the highest, so a store that took the highest remaining seq plus one would give 8
    // again.
    EXPECT_EQ(e.seq, 9u);
}

TEST_P(OfflineStoreTest, TakeAllEmptiesTheStore)
{
    auto store = make(100);
    for (int i = 0; i < 5; ++i) {
        OfflineEntry e = entry(i);
        store->append(e);
    }
    store->erase(2);
    // The erased seq 2 held value 1, which is why 1 is missing from the list.
    EXPECT_EQ(valuesOf(store->takeAll()), (std::vector<int> { 0, 2, 3, 4 }));
    EXPECT_EQ(store->count(), 0u);
    // Zero means an empty store; it cannot be confused with an entry, as seqs start at 1.
    EXPECT_EQ(store->frontSeq(), 0u);
}

// A failed open is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::unique_ptr<OfflineStore> makeSpool(const std::string& dir, size_t count, size_t bytes)
{
    std::string problem;
    auto spool = OfflineSpool::open(dir, "client-1", count, bytes, problem);
    EXPECT_TRUE(spool) << problem;
    return spool;
}

INSTANTIATE_TEST_SUITE_P(Stores, OfflineStoreTest,
    testing::Values(StoreKind { "memory",
                        [](const std::string&, size_t count, size_t bytes) {
                            return std::unique_ptr<OfflineStore>(new OfflineBuffer(count, bytes));
                        } },
        StoreKind { "spool", makeSpool }),
    [](const testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

TEST(OfflineSpoolTest, WhatWasCommittedSurvivesAReopen)
{
    TempDir dir;
    std::string problem;
    {
        // The inner scope closes this spool before the second open, which would otherwise find it
        // locked. There is no flush, so closing alone has to keep the 20 appends and 2 erases.
        auto spool = OfflineSpool::open(dir.path(), "plant", 100, 1 << 20, problem);
        ASSERT_TRUE(spool) << problem;
        for (int i = 0; i < 20; ++i) {
            OfflineEntry e = entry(i);
            spool->append(e);
        }
        spool->erase(1);
        spool->erase(2);
    }
    auto spool = OfflineSpool::open(dir.path(), "plant", 100, 1 << 20, problem);
    ASSERT_TRUE(spool) << problem;
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(spool->count(), 18u);
    std::vector<OfflineEntry> out;
    spool->readAfter(0, 100, out);
    EXPECT_EQ(valuesOf(out), range(2, 20));
    OfflineEntry e = entry(20);
    spool->append(e);
    // Numbering goes on across the reopen: 20 seqs were given before it, so the next is 21.
    EXPECT_EQ(e.seq, 21u);
}

TEST(OfflineSpoolTest, FileIsNamedByTheClientIdWithMode0600)
{
    TempDir dir;
    // Only the parent exists at this point, so open() has to create the spool folder itself.
    const std::string folder = dir.path() + "/spool";
    EXPECT_EQ(OfflineSpool::fileFor(folder, "line-1.a_b"), folder + "/line-1.a_b.spool");
    const std::string odd = OfflineSpool::fileFor(folder, "../x/y z");
    // The search starts behind the separator after the folder, so it finds only a slash inside the
    // file name.
    EXPECT_EQ(odd.find('/', folder.size() + 1), std::string::npos) << odd;
    // Two ids that differ only in a space and an underscore must not share a file.
    EXPECT_NE(odd, OfflineSpool::fileFor(folder, "../x/y_z"));
    EXPECT_NE(OfflineSpool::fileFor(folder, ".."), folder + "/...spool");
    std::string problem;
    auto spool = OfflineSpool::open(folder, "../x/y z", 10, 1 << 20, problem);
    ASSERT_TRUE(spool) << problem;
    OfflineEntry e = entry(1);
    spool->append(e);
    // Flushed while the spool is still open, so that both the file and its -wal companion are
    // there to be examined.
    spool->flush(true);
    struct stat st {
    };
    ASSERT_EQ(stat(odd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((odd + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OfflineSpoolTest, ASecondOpenerFindsItLocked)
{
    TempDir dir;
    std::string problem;
    auto first = OfflineSpool::open(dir.path(), "same", 10, 1 << 20, problem);
    ASSERT_TRUE(first) << problem;
    OfflineEntry e = entry(1);
    first->append(e);
    // The first spool stays open and in scope while the second open is tried; closing it would
    // release the file.
    first->flush(true);
    auto second = OfflineSpool::open(dir.path(), "same", 10, 1 << 20, problem);
    EXPECT_FALSE(second);
    EXPECT_NE(problem.find("locked"), std::string::npos) << problem;
}

} // namespace
