/*
 * Helpers around the driver: they catch its log in a file and count text there, tell when enough
 * tag queues exist, and build the broker and tag elements of its configuration.
 */
#include "DriverUnderTest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <shared_mutex>
#include <string>

#include "E2eBasics.h"
#include "support/Process.h"
#include "tags/TagQueues.h"

namespace e2e
{

// Standard error (the driver's log) goes to a file for the whole run.
void redirectDriverLog(std::string& path)
{
    // The chosen name is handed back through path; the process id keeps runs at the same time
    // apart.
    if (path.empty())
        path = "/tmp/bench_e2e-driver-" + std::to_string(getpid()) + ".log";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::fflush(stderr);
    // The duplicate does not inherit close-on-exec, so standard error stays open in programs
    // started later.
    dup2(fd, STDERR_FILENO);
    close(fd);
}

size_t countInFile(const std::string& path, const std::string& needle)
{
    const std::string text = brokertest::readTextFile(path);
    size_t n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
    // search would never advance.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

bool tagQueuesReady(int n)
{
    std::shared_lock<std::shared_mutex> lock(g_tagQueuesLock);
    return tagQueueCount() >= n;
}

std::string brokerXml(int port)
{
    return "<BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port)
        + "\" ReconnectInterval=\"1\"/></BrokerList>";
}

std::string tagXml(const std::string& name, const std::string& session, const std::string& path, double init)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", init);
    return "<Tag Name=\"" + name + "\" Session=\"" + session + "\" JSONPath=\"" + path + "\" Init=\"" + buf + "\"/>";
}

} // namespace e2e
