// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace testsupport {

// A file in the system's temporary folder, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& suffix = ".xml")
    {
        char tmpl[] = "/tmp/mqttdrv-test-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        path_ = std::string(tmpl) + suffix;
        std::rename(tmpl, path_.c_str());
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Captures what the logger writes to standard error while `fn` runs.
template <typename Fn> std::string captureStderr(Fn&& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

inline size_t countOf(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size()))
        ++n;
    return n;
}

// Bytes as printable text, other bytes as \xNN, for failure messages.
inline std::string describe(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        shown += buf;
    }
    return shown;
}

} // namespace testsupport
