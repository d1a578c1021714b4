// Command lines from standard input, read without blocking the run's loop;
// on a terminal in raw mode the prompt line is edited here.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace drvrun
{

// Drops the last UTF-8 character of `s`.
void popLastChar(std::string& s);

// Collects command lines from standard input without ever blocking the
// loop: the loop polls, and each readable event costs one read.
class InputReader
{
public:
    explicit InputReader(bool editing)
        : editing_(editing)
    {
    }

    int fd() const { return ended_ ? -1 : STDIN_FILENO; }
    const std::string& partial() const { return partial_; }

    // One read; completed lines go to `lines`. At the end of the input a
    // partial line counts as a line, and fd() becomes -1.
    void readOnce(std::vector<std::string>& lines)
    {
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            ended_ = true;
            if (!partial_.empty())
                lines.push_back(partial_);
            partial_.clear();
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            editing_ ? key(buf[i], lines) : byte(buf[i], lines);
    }

private:
    void byte(char c, std::vector<std::string>& lines)
    {
        if (c == '\r')
            return;
        if (c != '\n') {
            partial_ += c;
            return;
        }
        lines.push_back(partial_);
        partial_.clear();
    }

    // Arrow keys and the like arrive as ESC [ ... final byte; they edit
    // nothing here and are dropped whole.
    bool skipEscape(char c)
    {
        if (escape_ == 0 && c != 0x1b)
            return false;
        if (escape_ == 0)
            escape_ = 1;
        else if (escape_ == 1)
            escape_ = (c == '[' || c == 'O') ? 2 : 0;
        else if (c >= 0x40 && c <= 0x7e)
            escape_ = 0;
        return true;
    }

    void key(char c, std::vector<std::string>& lines)
    {
        if (skipEscape(c))
            return;
        if (c == '\r' || c == '\n') {
            lines.push_back(partial_);
            partial_.clear();
        } else if (c == 0x7f || c == 0x08) {
            popLastChar(partial_);
        } else if (c == 0x15) {
            partial_.clear();
        } else if (c == 0x04 && partial_.empty()) {
            lines.push_back("quit");
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            partial_ += c;
        }
    }

    const bool editing_;
    bool ended_ = false;
    int escape_ = 0;
    std::string partial_;
};

} // namespace drvrun
