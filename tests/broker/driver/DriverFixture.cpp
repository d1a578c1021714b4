/*
 * Points standard error at a file while a test runs, so that whatever the in-process driver writes
 * there can be searched, counted and waited for. Waiting is polling: one loop with a deadline
 * serves both the log searches and the check that a started driver has its tags and queues. The
 * rest builds configuration text and picks values out of the log and the tag queues.
 */
#include "DriverFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "config/MqttGlobals.h"
#include "tags/TagQueues.h"

namespace drivertest
{

static bool tagQueuesReady(int n)
{
    std::shared_lock<std::shared_mutex> lock(g_tagQueuesLock);
    return tagQueueCount() >= n;
}

LogCapture::LogCapture()
    : dir_("drvlog")
    , path_(dir_.file("driver.log"))
{
    std::fflush(stderr);
    savedFd_ = dup(STDERR_FILENO);
    // O_APPEND puts each write at the current end of the file.
    const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

LogCapture::~LogCapture()
{
    std::fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    // Runs after the restore, so the replay reaches the real standard error; dir_ is destroyed
    // only after this body, so the file is still readable.
    if (testing::Test::HasFailure())
        std::fprintf(stderr, "---- driver log ----\n%s---- end of driver log ----\n", text().c_str());
}

std::string LogCapture::text() const { return brokertest::readTextFile(path_); }

size_t LogCapture::count(const std::string& needle) const
{
    const std::string t = text();
    size_t n = 0;
    // Matches do not overlap: "aa" in "aaaa" counts 2.
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size()))
        ++n;
    return n;
}

// Counts from the start of the log, so a line written before the call satisfies it at once.
bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t times) const
{
    return waitUntil([&] { return count(needle) >= times; }, timeout);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // One last check catches a condition that came true during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void DriverFixture::TearDown()
{
    // Stop first, so that the driver's closing lines are still captured.
    stopDriver();
    log_.reset();
}

void DriverFixture::startDriver(const std::string& xml, int expectTags)
{
    configPath_ = configDir_.file("driver.xml");
    brokertest::writeTextFile(configPath_, xml);
    driver_.start(configPath_);
    // With expectTags 0 this holds at the first check, so such tests must wait on the log instead.
    ASSERT_TRUE(
        waitUntil([&] { return tagCount() >= expectTags && tagQueuesReady(expectTags); }, std::chrono::seconds(5)))
        << "configuration not loaded";
}

void DriverFixture::stopDriver() { driver_.stop(); }

std::string brokerXml(const std::string& name, int port, const std::string& extra)
{
    return "<Broker Name=\"" + name + "\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port)
        + "\" ReconnectInterval=\"1\" " + extra + "/>";
}

std::string subConfig(const std::string& brokers)
{
    return "<Options><BrokerList>" + brokers
        + "</BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"P\" Topic=\"in/s\" QoS=\"1\"/>"
          "</SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/></Tags></Options>";
}

std::vector<std::string> connectingUris(const std::string& log)
{
    const std::string head = "[Session s] connecting to ";
    std::vector<std::string> uris;
    for (size_t p = log.find(head); p != std::string::npos; p = log.find(head, p + 1)) {
        const size_t begin = p + head.size();
        // If the marker is absent, substr clips the length to the end of the log.
        uris.push_back(log.substr(begin, log.find(" (clientId=", begin) - begin));
    }
    return uris;
}

void DriverFixture::collectSequence(int k, std::set<long>& into)
{
    // The set merges redelivered duplicates.
    std::vector<ExternTagData> out;
    driver_.readTagBuffer(k, out);
    for (const ExternTagData& d : out)
        if (d.quality == 0 && d.value > 0)
            into.insert(static_cast<long>(d.value));
}

} // namespace drivertest
