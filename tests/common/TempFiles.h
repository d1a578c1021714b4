// Temporary files and folders for tests, removed when the object goes.
// Only the thread that made one touches it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testcommon
{

// A file in the system's temporary folder holding `content`; its name ends
// in `suffix` (the loader does not care, people reading a kept file do).
class TempFile
{
public:
    explicit TempFile(const std::string& content, const std::string& suffix = ".xml")
    {
        char tmpl[] = "/tmp/mqttdrv-test-XXXXXX";
        const int fd = mkstemp(tmpl);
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

// A private folder under the system's temporary folder, removed with
// everything in it. Throws std::system_error when it cannot be made.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "mqttdrv-test")
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes `content` to file(name), replacing it; returns that path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    std::string path_;
};

} // namespace testcommon
