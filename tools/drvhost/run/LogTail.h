// The driver's log while `drvhost run` draws a table on a terminal, and the
// log routed to a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drvrun
{

constexpr size_t kKeptLogLines = 200;

// Takes over standard error through a pipe so that the driver's lines are
// shown below the table instead of being written across it, and so that
// every line can be read for the session states.
class LogTail
{
public:
    ~LogTail() { finish(); }

    // Called on the reader thread with every complete line; set before start.
    void onLine(std::function<void(const std::string&)> handler) { onLine_ = std::move(handler); }

    // `forward`: every line also goes on to the original standard error, for
    // a run without a terminal, whose log stays there.
    bool start(bool forward)
    {
        forward_ = forward;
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
        // The reader may still forward to saved_ until it has seen the end.
        reader_.join();
        close(saved_);
        saved_ = -1;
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
            if (onLine_)
                onLine_(partial_);
            if (forward_) {
                partial_ += '\n';
                if (write(saved_, partial_.data(), partial_.size()) < 0) {
                    // The console is gone; the lines are still kept.
                }
                partial_.pop_back();
            }
            lines_.push_back(partial_);
            partial_.clear();
            if (lines_.size() > kKeptLogLines)
                lines_.pop_front();
        }
    }

    int saved_ = -1; // set and closed by the main thread while no reader runs; the reader writes to it (forward_)
    int readFd_ = -1; // reader thread while it runs
    bool forward_ = false; // set before the reader starts
    std::function<void(const std::string&)> onLine_; // set before the reader starts; runs on it
    std::thread reader_;
    mutable std::mutex mutex_; // guards lines_ and partial_
    std::deque<std::string> lines_; // reader thread appends, main thread copies
    std::string partial_; // reader thread only, under mutex_
};

// The lines appended to the --log file since `from`, for the session
// states; read on the main thread between two steps of the loop.
class LogFileLines
{
public:
    void reset(const std::string& path, std::streamoff from)
    {
        path_ = path;
        offset_ = from;
    }

    template <typename Fn> void poll(Fn&& each)
    {
        if (path_.empty())
            return;
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return;
        in.seekg(offset_);
        const std::string added { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        offset_ += static_cast<std::streamoff>(added.size());
        partial_ += added;
        for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            each(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }

private:
    std::string path_;
    std::streamoff offset_ = 0;
    std::string partial_;
};

// Points standard error at the end of `file` (appending); `start` is where
// this run's part of it begins.
bool redirectStderrTo(const std::string& file, std::streamoff& start, std::string& error);

} // namespace drvrun
