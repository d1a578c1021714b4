// The disk spool against real brokers: what a killed host process had
// committed is replayed by the next one, and a spool that cannot be used
// leaves a warning and a session that works (buffering in memory).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "session/OfflineSession.h"
#include "session/OfflineSpool.h"
#include "support/MosquittoBroker.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

const char* kTopic = "out/spooled";

std::string clientId() { return "spooled-" + std::to_string(getpid()); }

std::string spoolConfig(int port, const std::string& spoolDir, int bound = 100000)
{
    return "<Options><BrokerList>" + brokerXml("P", port)
        + "</BrokerList><SessionList><Session Name=\"plant\" Direction=\"PUB\" Broker=\"P\" Topic=\"" + kTopic
        + "\" QoS=\"1\" PublishMode=\"0\" ClientId=\"" + clientId() + "\" OfflineBufferSize=\"" + std::to_string(bound)
        + "\" OfflineSpoolDir=\"" + spoolDir
        + "\"/></SessionList><Tags><Tag Name=\"v\" Session=\"plant\" JSONPath=\"v\"/></Tags></Options>";
}

std::vector<long> valuesOf(const std::vector<ReceivedMessage>& messages)
{
    std::vector<long> v;
    for (const auto& m : messages) {
        const size_t at = m.payload.find("\"v\":");
        v.push_back(at == std::string::npos ? -1 : std::strtol(m.payload.c_str() + at + 4, nullptr, 10));
    }
    return v;
}

long lastWritten(const std::string& output)
{
    const std::string head = "wrote ";
    const size_t at = output.rfind(head);
    return at == std::string::npos ? 0 : std::strtol(output.c_str() + at + head.size(), nullptr, 10);
}

// A broker that is not up yet and never drops what it queues for a
// subscriber that falls behind a replay.
BrokerOptions laterBroker()
{
    BrokerOptions o;
    o.startNow = false;
    o.persistent = true;
    o.extraConfig = { "max_queued_messages 0" };
    return o;
}

// An observer whose persistent subscription is made before the test stops
// the broker, so what the session replays once the broker is up again waits
// for the observer even when the session reconnects first.
struct LateObserver {
    TestClient client;

    bool prepare(MosquittoBroker& broker)
    {
        if (!broker.start())
            return false;
        const bool ok = connect(broker);
        broker.stop();
        return ok;
    }
    bool connect(MosquittoBroker& broker)
    {
        ClientOptions o;
        o.cleanSession = false;
        return client.connect(broker.uri(), "observer-" + std::to_string(getpid()), o) && client.subscribe(kTopic, 1);
    }
};

class OfflineSpoolTest : public DriverFixture
{
protected:
    TempDir spoolDir_ { "spool" };
};

// A host process writes 1000 values a second into its spool with the broker
// down and is killed with SIGKILL; a new process on the same file replays
// every value up to the last committed batch, in order, without a gap.
TEST_F(OfflineSpoolTest, AKilledHostsCommittedPayloadsAreReplayedByTheNext)
{
    MosquittoBroker broker(laterBroker());
    const std::string config = configDir_.file("writer.xml");
    writeTextFile(config, spoolConfig(broker.port(), spoolDir_.path()));
    const std::string output = configDir_.file("writer.out");
    const pid_t writer = spawnProcess({ SPOOL_WRITER_PATH, config }, output);
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(waitUntil([&] { return lastWritten(readTextFile(output)) >= 2000; }, 20s)) << readTextFile(output);
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(waitForExit(writer, 5s, &status));
    const long written = lastWritten(readTextFile(output));

    ASSERT_TRUE(broker.start()) << broker.lastError();
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uri(), "observer") && observer.subscribe(kTopic, 1));
    startDriver(spoolConfig(broker.port(), spoolDir_.path()), 1);
    ASSERT_TRUE(log_->waitFor("[Session plant] connected to broker", 20s));
    const OfflineCounters& c = offlineSession(0).counters();
    ASSERT_TRUE(waitUntil([&] { return c.bufferedNow.load() == 0 && c.replayed.load() > 0; }, 20s))
        << "buffered now " << c.bufferedNow.load();
    std::this_thread::sleep_for(300ms);
    const std::vector<long> got = valuesOf(observer.messages());
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<long>(i + 1)) << "gap or disorder at arrival " << i;
    const long lost = written - static_cast<long>(got.size());
    EXPECT_GE(lost, 0);
    // The open batch is at most kSpoolBatchMs old when the process dies, plus
    // the time a tick may be late on a loaded machine.
    EXPECT_LE(lost, 400) << "more than the open batch was lost";
    std::printf("SPOOL sigkill written=%ld replayed=%zu lost=%ld\n", written, got.size(), lost);
}

// Writes a spool holding `n` entries for the test's client id.
void writeSpool(const std::string& dir, int n)
{
    std::string problem;
    auto spool = OfflineSpool::open(dir, clientId(), 100000, 1 << 30, problem);
    ASSERT_TRUE(spool) << problem;
    for (int i = 0; i < n; ++i) {
        OfflineEntry e;
        e.topic = kTopic;
        e.payload = "{\"v\":" + std::to_string(-1000 - i) + "," + std::string(200, ' ') + "}";
        e.qos = 1;
        spool->append(e);
    }
}

off_t fileSize(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void flipByte(const std::string& path, off_t at)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    char b = 0;
    f.read(&b, 1);
    b = static_cast<char>(b ^ 0x5A);
    f.seekp(at);
    f.write(&b, 1);
}

struct SpoolDamage {
    const char* name;
    std::function<void(const std::string& file)> apply;
    const char* warning; // part of the warning line
};

class DamagedSpoolSessionTest : public OfflineSpoolTest, public testing::WithParamInterface<SpoolDamage>
{
};

// Whatever the file, the session connects, warns once about its spool and
// still buffers: three values written before the broker is up arrive after.
// Nothing from a damaged file is ever published (its entries are negative).
TEST_P(DamagedSpoolSessionTest, WarnsAndTheSessionStillBuffers)
{
    const std::string file = OfflineSpool::fileFor(spoolDir_.path(), clientId());
    writeSpool(spoolDir_.path(), 300);
    GetParam().apply(file);
    MosquittoBroker broker(laterBroker());
    LateObserver observer;
    ASSERT_TRUE(observer.prepare(broker)) << broker.lastError();
    startDriver(spoolConfig(broker.port(), spoolDir_.path()), 1);
    ASSERT_TRUE(waitUntil([] { return offlineSession(0).isOpen(); }, 5s));
    for (int v = 1; v <= 3; ++v) {
        ExternTagData d {};
        d.value = v;
        driver_.writeTag(0, &d);
    }
    ASSERT_TRUE(broker.start()) << broker.lastError();
    ASSERT_TRUE(observer.connect(broker)) << observer.client.lastError();
    ASSERT_TRUE(log_->waitFor("[Session plant] connected to broker", 20s));
    const OfflineCounters& c = offlineSession(0).counters();
    ASSERT_TRUE(waitUntil([&] { return c.bufferedNow.load() == 0; }, 20s)) << c.bufferedNow.load();
    std::this_thread::sleep_for(300ms);
    std::vector<long> positive;
    for (long v : valuesOf(observer.client.messages())) {
        EXPECT_NE(v, -1) << "a payload without its value";
        if (v > 0)
            positive.push_back(v);
    }
    EXPECT_EQ(positive, (std::vector<long> { 1, 2, 3 }));
    // Found at open, or (a damaged row) when the replay reads it.
    EXPECT_EQ(log_->count(GetParam().warning), 1u) << "not one warning";
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedSpoolSessionTest,
    testing::Values(
        SpoolDamage { "Truncated", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), fileSize(f) / 2), 0); },
            "offline spool unusable" },
        SpoolDamage { "FlippedHeaderByte", [](const std::string& f) { flipByte(f, 5); }, "offline spool unusable" },
        SpoolDamage { "FlippedPayloadByte",
            [](const std::string& f) {
                std::ifstream in(f, std::ios::binary);
                const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const size_t at = all.find("{\"v\":-1100,");
                ASSERT_NE(at, std::string::npos);
                flipByte(f, static_cast<off_t>(at + 6));
            },
            "damaged entries skipped" },
        SpoolDamage {
            "ZeroLength", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, "was an empty file" },
        SpoolDamage { "DirectoryInItsPlace",
            [](const std::string& f) {
                ASSERT_EQ(std::remove(f.c_str()), 0);
                ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
            },
            "is not a regular file" }),
    [](const testing::TestParamInfo<SpoolDamage>& info) { return std::string(info.param.name); });

// The remaining rows need a file system of their own: a read-only one (root
// writes through mode bits) and a full one. Skipped where this process may
// not mount.
class MountedSpoolTest : public OfflineSpoolTest
{
protected:
    bool mountTmpfs(const char* size)
    {
        mounted_ = mount("tmpfs", spoolDir_.path().c_str(), "tmpfs", 0, (std::string("mode=0700,size=") + size).c_str())
            == 0;
        return mounted_;
    }
    void TearDown() override
    {
        OfflineSpoolTest::TearDown();
        if (mounted_)
            umount2(spoolDir_.path().c_str(), MNT_DETACH);
    }
    bool mounted_ = false;
};

TEST_F(MountedSpoolTest, AReadOnlySpoolFolderWarnsAndBuffersInMemory)
{
    if (!mountTmpfs("1m"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeSpool(spoolDir_.path(), 10);
    ASSERT_EQ(mount("tmpfs", spoolDir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    MosquittoBroker broker(laterBroker());
    LateObserver observer;
    ASSERT_TRUE(observer.prepare(broker)) << broker.lastError();
    startDriver(spoolConfig(broker.port(), spoolDir_.path()), 1);
    ASSERT_TRUE(waitUntil([] { return offlineSession(0).isOpen(); }, 5s));
    EXPECT_EQ(log_->count("offline spool unusable"), 1u);
    EXPECT_EQ(offlineSession(0).storeKind(), "memory");
    ExternTagData d {};
    d.value = 5;
    driver_.writeTag(0, &d);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(observer.connect(broker)) << observer.client.lastError();
    const auto got = valuesOf(observer.client.waitForMessages(1, 20s));
    EXPECT_EQ(got, (std::vector<long> { 5 }));
}

// The spool fills its small file system mid-outage: the session says so
// once, moves what it holds to memory and loses nothing.
TEST_F(MountedSpoolTest, AFullSpoolMovesToMemoryWithoutLoss)
{
    if (!mountTmpfs("192k"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    MosquittoBroker broker(laterBroker());
    LateObserver observer;
    ASSERT_TRUE(observer.prepare(broker)) << broker.lastError();
    startDriver(spoolConfig(broker.port(), spoolDir_.path()), 1);
    ASSERT_TRUE(waitUntil([] { return offlineSession(0).isOpen(); }, 5s));
    ASSERT_EQ(offlineSession(0).storeKind(), "spool");
    const int n = 20000;
    for (int v = 1; v <= n; ++v) {
        ExternTagData d {};
        d.value = v;
        driver_.writeTag(0, &d);
    }
    EXPECT_EQ(offlineSession(0).storeKind(), "memory");
    EXPECT_EQ(log_->count("offline spool unusable"), 1u);
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(observer.connect(broker)) << observer.client.lastError();
    const auto got = valuesOf(observer.client.waitForMessages(n, 30s));
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got[i], i + 1);
}

} // namespace

namespace
{

struct StopRow {
    const char* name;
    bool spool;
    bool replaying; // the broker is back and the backlog is going out when the stop comes
};

class OfflineStopTest : public OfflineSpoolTest, public testing::WithParamInterface<StopRow>
{
};

// A stop does not wait for a backlog of 50,000 payloads, whether it sits
// in memory or in the spool, waiting or halfway out; a memory backlog is
// logged with its count, a spool keeps it for the next start.
TEST_P(OfflineStopTest, KeepsItsBoundWithABacklog)
{
    const StopRow row = GetParam();
    MosquittoBroker broker(laterBroker());
    std::string config = spoolConfig(broker.port(), row.spool ? spoolDir_.path() : "");
    if (!row.spool) {
        const std::string attribute = " OfflineSpoolDir=\"\"";
        config.replace(config.find(attribute), attribute.size(), "");
    }
    startDriver(config, 1);
    ASSERT_TRUE(waitUntil([] { return offlineSession(0).isOpen(); }, 5s));
    for (int v = 1; v <= 50000; ++v) {
        ExternTagData d {};
        d.value = v;
        driver_.writeTag(0, &d);
    }
    const OfflineCounters& c = offlineSession(0).counters();
    if (row.replaying) {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(waitUntil([&] { return c.replayed.load() > 1000; }, 20s)) << c.replayed.load();
    }
    const uint64_t left = c.bufferedNow.load();
    const auto start = std::chrono::steady_clock::now();
    stopDriver();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, 1500ms) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    if (row.spool) {
        EXPECT_EQ(log_->count("payloads for the next start"), 1u);
    } else {
        EXPECT_EQ(log_->count("buffered payloads dropped at stop"), 1u);
        EXPECT_GE(c.dropped.load(), row.replaying ? 1u : left);
    }
    std::printf("STOP row=%s backlog=%llu stop_ms=%.0f\n", row.name, static_cast<unsigned long long>(left),
        std::chrono::duration<double, std::milli>(took).count());
}

INSTANTIATE_TEST_SUITE_P(Stops, OfflineStopTest,
    testing::Values(StopRow { "memory_waiting", false, false }, StopRow { "memory_replaying", false, true },
        StopRow { "spool_waiting", true, false }, StopRow { "spool_replaying", true, true }),
    [](const testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

} // namespace
