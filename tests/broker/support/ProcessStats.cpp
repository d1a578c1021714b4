/*
 * Samples this process's resource use from /proc/self and provides the arithmetic and environment
 * helpers for reporting it. The functions keep no state between calls.
 */
#include "support/ProcessStats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brokertest
{

namespace
{

// Returns -1 when the folder cannot be opened. For /proc/self/fd the count includes the descriptor
// opendir itself holds, the same one extra in each sample.
int countDirEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

} // namespace

ProcessSample sampleProcess()
{
    ProcessSample s;
    s.fds = countDirEntries("/proc/self/fd");
    s.threads = countDirEntries("/proc/self/task");
    long pages = 0;
    long resident = 0;
    // The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10240
    // KiB.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    s.rssKiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
    return s;
}

double quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Ten samples with q 0.95 give ceil(9.5) = 10, hence index 9, the largest. A q of 0 gives rank
    // 0, which is raised to 1.
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
}

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int envCount(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    // atoi yields 0 for text that is not a number, so such a value becomes 1, not the fallback.
    return std::max(1, std::atoi(text));
}

bool envFlag(const char* name, bool fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return std::string(text) != "0";
}

} // namespace brokertest
