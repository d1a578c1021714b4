// Damaged, read-only and full spools: each is refused with a reason or
// reads back only intact entries, and a full one loses nothing.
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
