// The plug-in as a host sees it: dlopen, the three entry points, and every
// operation through the table of virtual functions of the host's own header.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HostIDDriver.h"
#include "common/TempFiles.h"

namespace
{

// Tests a driver plug-in through its binary interface alone: the shared library is opened at run
// time, three entry points are looked up by name, and the driver is then called only through the
// host's own class declaration. The fixture opens the library and writes this configuration to a
// temporary file for each test. A test creates its driver, starts it on that file, polls until a
// tag can be read, and destroys the driver before the fixture closes the library, because the
// driver's code lives there. A tag's index is its position in this list, so 0 to 2 are valid.
const char* kConfig = R"(<Options>
  <Drv name="host-test" LogLevel="1" DefaultQuality="192"/>
  <BrokerList/>
  <SessionList/>
  <Tags>
    <Tag Name="t0" Init="1.5"/>
    <Tag Name="t1" Init="2"/>
    <Tag Name="t2"/>
  </Tags>
</Options>)";

class HostInterface : public testing::Test
{
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the plug-in's symbols at once, so an unresolved one fails here and not
        // in the middle of a test. RTLD_LOCAL keeps its symbols from serving libraries loaded
        // later.
        lib_ = dlopen(DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        create_ = reinterpret_cast<IDDriverCreateFn>(dlsym(lib_, "create"));
        destroy_ = reinterpret_cast<IDDriverDestroyFn>(dlsym(lib_, "destroy"));
        reset_ = reinterpret_cast<IDDriverResetFn>(dlsym(lib_, "resetDriver"));
        ASSERT_TRUE(create_ && destroy_ && reset_);
        // Held by the fixture because the file is deleted with the object, and the driver reads it
        // after start, on its own thread.
        config_ = std::make_unique<testcommon::TempFile>(kConfig);
        configPath_ = config_->path();
    }
    void TearDown() override
    {
        // gtest runs TearDown even when an assertion in SetUp failed, so the handle can still be
        // null.
        if (lib_)
            dlclose(lib_);
    }

    // Tags become readable once the initialisation thread has loaded them.
    static bool waitForTag(IDDriver* d, int index)
    {
        ExternTagData out {};
        // Up to 200 tries 10 ms apart, so about two seconds before giving up.
        for (int i = 0; i < 200; ++i) {
            if (d->readTag(index, &out) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void* lib_ = nullptr;
    // These point into the library and may be called only while lib_ is open.
    IDDriverCreateFn create_ = nullptr;
    IDDriverDestroyFn destroy_ = nullptr;
    IDDriverResetFn reset_ = nullptr;
    std::unique_ptr<testcommon::TempFile> config_;
    std::string configPath_;
};

TEST_F(HostInterface, EntryPointsIgnoreNullAndCreateStartsNothing)
{
    destroy_(nullptr);
    reset_(nullptr);
    IDDriver* d = create_();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status(), "Stopped");
    ExternTagData out {};
    EXPECT_EQ(d->readTag(0, &out), -1); // nothing loaded
    destroy_(d);
}

TEST_F(HostInterface, EveryOperationThroughTheVirtualTable)
{
    IDDriver* d = create_();
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->start(configPath_), 1);
    const std::string startLine = testing::internal::GetCapturedStdout();
    EXPECT_EQ(startLine, " MQTT Client driver started\r\n");
    EXPECT_EQ(d->status(), "Running");
    ASSERT_TRUE(waitForTag(d, 2));

    ExternTagData out {};
    EXPECT_EQ(d->readTag(0, &out), 0);
    EXPECT_EQ(out.value, 1.5);
    // The DefaultQuality of the configuration, as nothing has been written to the tag yet.
    EXPECT_EQ(out.quality, 192);
    // One past the last tag.
    EXPECT_EQ(d->readTag(3, &out), -1);
    EXPECT_EQ(d->readTag(0, nullptr), -1);

    ExternTagData in { 42.0, 7, 5 };
    EXPECT_EQ(d->writeTag(1, &in), 0);
    EXPECT_EQ(d->readTag(1, &out), 0);
    EXPECT_EQ(out.value, 42.0);
    // The record written carried quality 7 and timestamp 5. Reading back 0 and a present-day time
    // in milliseconds shows that the driver sets both itself and takes only the value.
    EXPECT_EQ(out.quality, 0);
    EXPECT_GT(out.timestamp, 1600000000000LL);

    // Filled with five dummy records so that a size of 1 afterwards proves the call replaces the
    // contents instead of appending. A bad index must empty the vector too.
    std::vector<ExternTagData> buf(5, ExternTagData { 9, 9, 9 });
    EXPECT_EQ(d->readTagBuffer(1, buf), 1);
    ASSERT_EQ(buf.size(), 1u);
    EXPECT_EQ(buf[0].value, 42.0);
    EXPECT_EQ(d->readTagBuffer(7, buf), -1);
    EXPECT_TRUE(buf.empty());

    EXPECT_EQ(d->writeTagBuffer(2, { ExternTagData { 3.0, 0, 0 }, ExternTagData { 4.0, 0, 0 } }), 0);
    EXPECT_EQ(d->readTag(2, &out), 0);
    // Of the two records written, the first is the one that reads back.
    EXPECT_EQ(out.value, 3.0);
    EXPECT_EQ(d->writeTagBuffer(2, {}), -1);

    EXPECT_EQ(d->restart(), 1);
    EXPECT_EQ(d->status(), "Stopped");
    EXPECT_EQ(d->readTag(2, &out), 0); // a plain stop keeps the last values
    EXPECT_EQ(out.value, 3.0);

    EXPECT_EQ(d->onHotReload(), 1);
    // Unlike the restart above, a hot reload leaves index 0 unreadable.
    EXPECT_EQ(d->readTag(0, &out), -1);
    destroy_(d);
}

TEST_F(HostInterface, ResetDriverStopsAndEmptiesTheTables)
{
    IDDriver* d = create_();
    // The capture only keeps the start message out of the test's output; its text is dropped.
    testing::internal::CaptureStdout();
    d->start(configPath_);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(waitForTag(d, 0));
    reset_(d);
    EXPECT_EQ(d->status(), "Stopped");
    ExternTagData out {};
    EXPECT_EQ(d->readTag(0, &out), -1);
    // A fresh start loads the configuration again.
    testing::internal::CaptureStdout();
    d->start(configPath_);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(waitForTag(d, 0));
    destroy_(d); // stops a started driver first
}

TEST_F(HostInterface, DlcloseRightAfterDestroyIsSafe)
{
    for (int i = 0; i < 3; ++i) {
        IDDriver* d = create_();
        testing::internal::CaptureStdout();
        d->start(configPath_);
        testing::internal::GetCapturedStdout();
        // No wait for a tag here, so destroy may come while the initialisation thread is still at
        // work.
        destroy_(d);
    }
    // TearDown closes the library; the module stays mapped (nodelete), so a
    // second open finds the same tables.
    void* again = dlopen(DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the library is already in the process. That handle counts
    // as one more reference, which the dlclose below gives back.
    EXPECT_NE(again, nullptr);
    if (again)
        dlclose(again);
}

} // namespace
