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

#include "session/OfflineBuffer.h"
#include "session/OfflineSpool.h"

namespace
{

class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/mqttdrv-spool-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

OfflineEntry entry(int i, const std::string& topic = "plant/line1")
{
    OfflineEntry e;
    e.topic = topic;
    e.payload = "{\"v\":" + std::to_string(i) + "}";
    e.qos = i % 3;
    e.retain = i % 2;
    e.createdMs = 1700000000000 + i;
    return e;
}

std::vector<int> valuesOf(const std::vector<OfflineEntry>& es)
{
    std::vector<int> v;
    for (const auto& e : es)
        v.push_back(std::atoi(e.payload.c_str() + 5));
    return v;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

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
    EXPECT_EQ(dropped, 900u);
    std::vector<OfflineEntry> out;
    store->readAfter(0, 1000, out);
    EXPECT_EQ(valuesOf(out), range(900, 1000));
}

TEST_P(OfflineStoreTest, ByteBoundDropsTheOldest)
{
    const size_t one = entry(10).topic.size() + entry(10).payload.size();
    auto store = make(1000, one * 5);
    uint64_t dropped = 0;
    for (int i = 10; i < 30; ++i) {
        OfflineEntry e = entry(i);
        dropped += store->append(e).dropped;
    }
    EXPECT_EQ(dropped, 15u);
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
    EXPECT_FALSE(store->erase(3));
    EXPECT_TRUE(store->erase(1));
    EXPECT_FALSE(store->erase(99));
    EXPECT_EQ(store->frontSeq(), 2u);
    std::vector<OfflineEntry> out;
    store->readAfter(1, 3, out); // seqs 2, 4, 5
    EXPECT_EQ(valuesOf(out), (std::vector<int> { 1, 3, 4 }));
    out.clear();
    store->readAfter(5, 100, out);
    EXPECT_EQ(valuesOf(out), (std::vector<int> { 5, 6, 7 }));
    EXPECT_EQ(store->count(), 6u);
    // A seq is never given twice, even after its entry is gone.
    store->erase(8);
    OfflineEntry e = entry(8);
    store->append(e);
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
    EXPECT_EQ(valuesOf(store->takeAll()), (std::vector<int> { 0, 2, 3, 4 }));
    EXPECT_EQ(store->count(), 0u);
    EXPECT_EQ(store->frontSeq(), 0u);
}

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
    EXPECT_EQ(e.seq, 21u);
}

TEST(OfflineSpoolTest, FileIsNamedByTheClientIdWithMode0600)
{
    TempDir dir;
    const std::string folder = dir.path() + "/spool";
    EXPECT_EQ(OfflineSpool::fileFor(folder, "line-1.a_b"), folder + "/line-1.a_b.spool");
    const std::string odd = OfflineSpool::fileFor(folder, "../x/y z");
    EXPECT_EQ(odd.find('/', folder.size() + 1), std::string::npos) << odd;
    EXPECT_NE(odd, OfflineSpool::fileFor(folder, "../x/y_z"));
    EXPECT_NE(OfflineSpool::fileFor(folder, ".."), folder + "/...spool");
    std::string problem;
    auto spool = OfflineSpool::open(folder, "../x/y z", 10, 1 << 20, problem);
    ASSERT_TRUE(spool) << problem;
    OfflineEntry e = entry(1);
    spool->append(e);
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
    first->flush(true);
    auto second = OfflineSpool::open(dir.path(), "same", 10, 1 << 20, problem);
    EXPECT_FALSE(second);
    EXPECT_NE(problem.find("locked"), std::string::npos) << problem;
}

// Writes a spool of 200 entries and closes it; its file.
std::string writeSpool(const std::string& dir)
{
    std::string problem;
    auto spool = OfflineSpool::open(dir, "damaged", 1000, 1 << 20, problem);
    EXPECT_TRUE(spool) << problem;
    for (int i = 0; i < 200; ++i) {
        OfflineEntry e = entry(i);
        e.payload += std::string(100, 'x');
        spool->append(e);
    }
    return spool->path();
}

off_t sizeOf(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void flipByteAt(const std::string& path, off_t at)
{
    const int fd = open(path.c_str(), O_RDWR);
    unsigned char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, at), 1);
    b ^= 0xFF;
    ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
    close(fd);
}

// Offset of the first occurrence of `needle` in the file.
off_t findInFile(const std::string& path, const std::string& needle)
{
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = all.find(needle);
    return at == std::string::npos ? -1 : static_cast<off_t>(at);
}

struct Damage {
    const char* name;
    std::function<void(const std::string& file)> apply;
    bool opens; // the spool still opens (the damage is found row by row)
    int intact; // entries it then returns
    bool warned; // open() reports a finding although it opened
};

class DamagedSpoolTest : public testing::TestWithParam<Damage>
{
};

// Every damaged file either opens, with every entry it returns intact, or is
// refused with a reason; nothing crashes and nothing garbled comes back.
TEST_P(DamagedSpoolTest, IsRefusedOrReadsOnlyIntactEntries)
{
    TempDir dir;
    const std::string file = writeSpool(dir.path());
    GetParam().apply(file);
    std::string problem;
    auto spool = OfflineSpool::open(dir.path(), "damaged", 1000, 1 << 20, problem);
    if (!GetParam().opens) {
        EXPECT_FALSE(spool);
        EXPECT_FALSE(problem.empty());
        return;
    }
    ASSERT_TRUE(spool) << problem;
    std::vector<OfflineEntry> out;
    spool->readAfter(0, 1000, out);
    for (const auto& e : out) {
        const int v = std::atoi(e.payload.c_str() + 5);
        OfflineEntry want = entry(v);
        want.payload += std::string(100, 'x');
        EXPECT_EQ(e.payload, want.payload);
        EXPECT_EQ(e.topic, want.topic);
        EXPECT_EQ(e.qos, want.qos);
    }
    EXPECT_EQ(static_cast<int>(out.size()), GetParam().intact);
    EXPECT_EQ(spool->takeDamaged(), static_cast<uint64_t>(200 - GetParam().intact) * (GetParam().intact > 0));
    EXPECT_EQ(!problem.empty(), GetParam().warned) << problem;
    OfflineEntry e = entry(500);
    EXPECT_TRUE(spool->append(e).stored);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedSpoolTest,
    testing::Values(
        Damage { "Truncated", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), sizeOf(f) / 2), 0); }, false, 0,
            false },
        Damage { "TruncatedMidPage", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 4096 * 3 + 100), 0); },
            false, 0, false },
        Damage { "FlippedHeaderByte", [](const std::string& f) { flipByteAt(f, 3); }, false, 0, false },
        Damage { "FlippedPayloadByte",
            [](const std::string& f) {
                const off_t at = findInFile(f, "{\"v\":77}");
                ASSERT_GE(at, 0);
                flipByteAt(f, at + 5);
            },
            true, 199, false },
        Damage { "ZeroLength", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, true, 0, true },
        Damage { "DirectoryInItsPlace",
            [](const std::string& f) {
                ASSERT_EQ(std::remove(f.c_str()), 0);
                ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
            },
            false, 0, false }),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

} // namespace

namespace
{

// A small tmpfs of its own, for the cases a root test process cannot make
// with permissions alone (root writes through mode bits). Skips when the
// process may not mount.
class SmallTmpfs
{
public:
    explicit SmallTmpfs(const char* size)
    {
        const std::string opts = std::string("size=") + size + ",mode=0700";
        mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool remountReadOnly()
    {
        return mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

TEST(OfflineSpoolTest, AReadOnlyFolderIsRefusedWithAReason)
{
    SmallTmpfs fs("1m");
    if (!fs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string problem;
    {
        auto spool = OfflineSpool::open(fs.path(), "ro", 10, 1 << 20, problem);
        ASSERT_TRUE(spool) << problem;
        OfflineEntry e = entry(1);
        spool->append(e);
    }
    ASSERT_TRUE(fs.remountReadOnly());
    auto spool = OfflineSpool::open(fs.path(), "ro", 10, 1 << 20, problem);
    EXPECT_FALSE(spool);
    EXPECT_NE(problem.find("ro.spool"), std::string::npos) << problem;
}

// A spool that fills its file system fails on the append that does not fit
// and hands back every entry it took, committed or not.
TEST(OfflineSpoolTest, AFullFileSystemFailsWithoutLosingAnEntry)
{
    SmallTmpfs fs("256k");
    if (!fs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string problem;
    auto spool = OfflineSpool::open(fs.path(), "full", 100000, 1 << 30, problem);
    ASSERT_TRUE(spool) << problem;
    int stored = 0;
    for (int i = 0; i < 100000 && !spool->failed(); ++i) {
        OfflineEntry e = entry(i);
        e.payload += std::string(200, 'y');
        if (spool->append(e).stored)
            ++stored;
        if (i % 50 == 0)
            spool->flush(true);
    }
    ASSERT_TRUE(spool->failed());
    EXPECT_FALSE(spool->problem().empty());
    EXPECT_GT(stored, 100);
    const std::vector<OfflineEntry> kept = spool->takeAll();
    EXPECT_EQ(valuesOf(kept), range(0, stored));
}

} // namespace
