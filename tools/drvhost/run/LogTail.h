// The driver's log while `drvhost run` draws a table on a terminal, and the
// log routed to a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <ios>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drvrun
{

constexpr size_t kKeptLogLines = 200;

// Takes over standard error through a pipe so that the driver's lines are
// shown below the table instead of being written across it.
class LogTail
{
public:
    ~LogTail() { finish(); }

    bool start()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        readFd_ = fds[0];
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    // Gives standard error back; the pipe's last writer closes with it, which
    // ends the reader.
    void finish()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        reader_.join();
        close(readFd_);
    }

    std::vector<std::string> last(size_t n) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t from = lines_.size() > n ? lines_.size() - n : 0;
        return std::vector<std::string>(lines_.begin() + static_cast<long>(from), lines_.end());
    }

private:
    void readLoop()
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(readFd_, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR))
                return;
            if (n > 0)
                take(buf, static_cast<size_t>(n));
        }
    }

    void take(const char* data, size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < n; ++i) {
            if (data[i] != '\n') {
                partial_ += data[i];
                continue;
            }
            lines_.push_back(partial_);
            partial_.clear();
            if (lines_.size() > kKeptLogLines)
                lines_.pop_front();
        }
    }

    int saved_ = -1; // main thread only
    int readFd_ = -1; // reader thread while it runs
    std::thread reader_;
    mutable std::mutex mutex_; // guards lines_ and partial_
    std::deque<std::string> lines_; // reader thread appends, main thread copies
    std::string partial_; // reader thread only, under mutex_
};

// Points standard error at the end of `file` (appending); `start` is where
// this run's part of it begins.
bool redirectStderrTo(const std::string& file, std::streamoff& start, std::string& error);

} // namespace drvrun
