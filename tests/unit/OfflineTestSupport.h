// Helpers of the offline store tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "session/OfflineEntry.h"

namespace offlinetest
{

// Gives a test a temporary folder that is deleted with its contents when TempDir is destroyed, and
// entries whose payload, QoS, retain flag and time all derive from one number.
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

inline OfflineEntry entry(int i, const std::string& topic = "plant/line1")
{
    OfflineEntry e;
    e.topic = topic;
    e.payload = "{\"v\":" + std::to_string(i) + "}";
    e.qos = i % 3;
    e.retain = i % 2;
    e.createdMs = 1700000000000 + i;
    return e;
}

inline std::vector<int> valuesOf(const std::vector<OfflineEntry>& es)
{
    std::vector<int> v;
    // The number starts at offset 5 and atoi stops at the closing brace, so {"v":42} gives 42.
    for (const auto& e : es)
        v.push_back(std::atoi(e.payload.c_str() + 5));
    return v;
}

inline std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

} // namespace offlinetest
