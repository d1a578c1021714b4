#include "RunCommand.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "IDDriver.h"
#include "SessionStates.h"
#include "TagTable.h"

namespace {

constexpr int kPollStepMs = 50;      // longest sleep of the loop: waits and signals are seen this soon
constexpr int kStopBoundMs = 5000;   // a stop that takes longer counts as hung
constexpr int kReadyBoundMs = 5000;  // commands wait this long for the driver's tags
constexpr int kScreenPeriodMs = 250; // the table's age column should tick visibly
constexpr size_t kKeptLogLines = 200;
constexpr size_t kKeptMessages = 50;

const char* const kCommandsHelp =
    "  write TAG VALUE            write VALUE (a number, nan or inf) to TAG with quality 0\n"
    "  read TAG                   show TAG's current value (readTag)\n"
    "  drain TAG                  take every value queued for TAG (readTagBuffer); an empty\n"
    "                             queue gives the current value as its one entry\n"
    "  status                     the driver's status\n"
    "  sleep MS                   hold the commands that follow for MS milliseconds\n"
    "  wait-quality TAG WORD MS   hold until TAG's quality matches WORD (fresh, not-topical,\n"
    "                             missing, or an exact byte such as 0xc0), at most MS ms\n"
    "  wait-value TAG VALUE MS    hold until TAG's value equals VALUE, at most MS ms\n"
    "  wait-log MS TEXT           hold until the --log file holds TEXT, at most MS ms\n"
    "  quit                       stop the driver and end the run\n"
    "  help                       this list\n"
    "  TAG is a tag index or a tag name; blank lines and lines starting with # are skipped.\n";

// ---- clocks ---------------------------------------------------------------

// The driver stamps values with the wall clock, so ages are measured on it.
int64_t wallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string stamp(int64_t runMs)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "[t=%.1fs]", static_cast<double>(runMs) / 1000.0);
    return buf;
}

// ---- the console's own standard error -------------------------------------

// Standard error as it was before the driver's log was pointed elsewhere;
// the watchdog's last words must reach the user, not the log file.
int g_consoleErr = STDERR_FILENO;

void consoleError(const std::string& text)
{
    const std::string line = "drvhost: " + text + "\n";
    if (write(g_consoleErr, line.data(), line.size()) < 0) {
        // Nowhere left to report to.
    }
}

// ---- signals --------------------------------------------------------------

// Written by the signal handler, read by the main thread.
volatile std::sig_atomic_t g_stopSignal = 0;
// The self-pipe that wakes the main thread's poll; set before the handlers
// are installed and never changed afterwards.
int g_wakePipe[2] = {-1, -1};

void onStopSignal(int sig)
{
    g_stopSignal = sig;
    const char byte = 's';
    if (write(g_wakePipe[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is pending anyway.
    }
}

bool installStopSignals()
{
    if (pipe2(g_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reader that goes away must end the run cleanly, not kill it mid-run.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void drainWakePipe()
{
    char buf[64];
    while (read(g_wakePipe[0], buf, sizeof buf) > 0) {
    }
}

// ---- the plug-in ----------------------------------------------------------

struct Plugin {
    void* lib = nullptr;
    IDDriverCreateFn create = nullptr;
    IDDriverDestroyFn destroy = nullptr;
    IDDriverResetFn reset = nullptr;
};

std::string defaultDriverPath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./libmqtt_driver.so";
    const std::string exe(buf, static_cast<size_t>(n));
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    // In the build folder the plug-in sits beside drvhost; installed, drvhost
    // is in bin/ and the plug-in in the library folder next to it.
    for (const char* rel : {"", "../" DRVHOST_LIBDIR "/", "../lib/"}) {
        const std::string candidate = dir + rel + "libmqtt_driver.so";
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return dir + "libmqtt_driver.so";
}

template <typename Fn>
bool findEntry(void* lib, const char* name, Fn& fn, std::string& error)
{
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (fn != nullptr)
        return true;
    error = std::string("the plug-in has no entry point '") + name + "'";
    return false;
}

bool openPlugin(std::string path, Plugin& p, std::string& error)
{
    // Without a slash dlopen would search the library path, not the folder
    // the user means.
    if (path.find('/') == std::string::npos)
        path = "./" + path;
    p.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.lib == nullptr) {
        error = "cannot load driver '" + path + "': " + dlerror();
        return false;
    }
    if (findEntry(p.lib, "create", p.create, error) && findEntry(p.lib, "destroy", p.destroy, error) &&
        findEntry(p.lib, "resetDriver", p.reset, error))
        return true;
    dlclose(p.lib);
    p.lib = nullptr;
    return false;
}

// ---- terminal input mode --------------------------------------------------

// Saved by the main thread before raw mode; read by the watchdog when it
// ends the process, which is after the main thread has stopped writing it.
termios g_savedTermios{};
std::atomic<bool> g_termiosChanged{false};

void restoreTerminal()
{
    if (g_termiosChanged.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
}

// No canonical mode and no echo: the prompt line is drawn by the screen, so
// keys must reach the tool one by one. Ctrl-C still raises SIGINT.
bool enterRawInput()
{
    if (tcgetattr(STDIN_FILENO, &g_savedTermios) != 0)
        return false;
    termios raw = g_savedTermios;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return false;
    g_termiosChanged = true;
    return true;
}

// ---- the driver's log on a terminal ---------------------------------------

// Takes over standard error through a pipe so that the driver's lines are
// shown below the table instead of being written across it.
class LogTail {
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

    int saved_ = -1;  // main thread; the reader thread writes to it while it runs (forward_)
    int readFd_ = -1; // reader thread while it runs
    bool forward_ = false;                              // set before the reader starts
    std::function<void(const std::string&)> onLine_;    // set before the reader starts; runs on it
    std::thread reader_;
    mutable std::mutex mutex_;      // guards lines_ and partial_
    std::deque<std::string> lines_; // reader thread appends, main thread copies
    std::string partial_;           // reader thread only, under mutex_
};

bool redirectStderrTo(const std::string& file, std::streamoff& start, std::string& error)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open log file '" + file + "': " + std::strerror(errno);
        return false;
    }
    start = std::max<std::streamoff>(lseek(fd, 0, SEEK_END), 0);
    std::fflush(stderr);
    dup2(fd, STDERR_FILENO);
    close(fd);
    return true;
}

// The lines appended to the --log file since `from`, for the session
// states; read on the main thread between two steps of the loop.
class LogFileLines {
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
        const std::string added{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

// ---- standard input -------------------------------------------------------

void popLastChar(std::string& s)
{
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80)
        s.pop_back();
    if (!s.empty())
        s.pop_back();
}

// Collects command lines from standard input without ever blocking the
// loop: the loop polls, and each readable event costs one read.
class InputReader {
public:
    explicit InputReader(bool editing) : editing_(editing) {}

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

// ---- tag lines ------------------------------------------------------------

struct TagSample {
    int rc = -1;
    ExternTagData data{};
};

TagSample sampleTag(IDDriver& driver, int k)
{
    TagSample s;
    s.rc = driver.readTag(k, &s.data);
    return s;
}

std::string entryFields(const ExternTagData& d, int64_t nowWall)
{
    return "value=" + formatValue(d.value) + " quality=" + qualityToken(d.quality) +
           " age=" + std::to_string(nowWall - d.timestamp) + "ms";
}

std::string tagLabel(int k, const TagTable& tags) { return std::to_string(k) + " " + nameToken(tags.at(k).name); }

// "0 temp session=pubSess value=21.5 quality=fresh(0x00) age=120ms"
std::string tagLine(int k, const TagTable& tags, const TagSample& s, int64_t nowWall)
{
    const std::string head = tagLabel(k, tags) + " session=" + nameToken(tags.at(k).session);
    if (s.rc != 0)
        return head + " unavailable(rc=" + std::to_string(s.rc) + ")";
    return head + " " + entryFields(s.data, nowWall);
}

// ---- output ---------------------------------------------------------------

class Display {
public:
    Display(IDDriver& driver, const TagTable& tags, int periodMs) : driver_(driver), tags_(tags), periodMs_(periodMs) {}
    virtual ~Display() = default;

    // A command's answer; each line of it is stamped.
    virtual void say(int64_t runMs, const std::string& text)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            plainLine(runMs, line);
    }
    // Input changed what the screen shows.
    virtual void poke() {}
    // A session's connection state changed: a line of its own when plain.
    virtual void sessionChanged(int64_t runMs, const SessionStates::Entry& e)
    {
        plainLine(runMs, "session " + nameToken(e.name) + " " + e.state);
    }
    // The periodic output, when it is due or the picture is out of date.
    void refresh(int64_t runMs)
    {
        if (runMs < nextDue_ && !dirty_)
            return;
        while (nextDue_ <= runMs)
            nextDue_ += periodMs_;
        dirty_ = false;
        draw(runMs);
    }
    int64_t msUntilDue(int64_t runMs) const { return nextDue_ - runMs; }
    // The last picture before the driver stops; afterwards only plain lines.
    virtual void finish(int64_t runMs) { snapshot(runMs); }

protected:
    virtual void draw(int64_t runMs) { snapshot(runMs); }

    void plainLine(int64_t runMs, const std::string& line)
    {
        std::cout << stamp(runMs) << " " << line << "\n" << std::flush;
    }

    void snapshot(int64_t runMs)
    {
        const int64_t now = wallMs();
        for (int k = 0; k < tags_.size(); ++k)
            std::cout << stamp(runMs) << " " << tagLine(k, tags_, sampleTag(driver_, k), now) << "\n";
        std::cout << std::flush;
    }

    IDDriver& driver_;
    const TagTable& tags_;
    const int periodMs_;
    int64_t nextDue_ = 0;
    bool dirty_ = false; // only a screen sets it
};

// Plain lines when standard output is not a terminal: one line per tag per
// interval, so that a reader can follow each tag over time.
class PlainDisplay : public Display {
public:
    PlainDisplay(IDDriver& driver, const TagTable& tags, int intervalMs) : Display(driver, tags, intervalMs)
    {
        nextDue_ = intervalMs;
    }
};

std::string friendlyAge(int64_t ms)
{
    char buf[32];
    if (ms < 1000)
        std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
    else if (ms < 60000)
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
    else if (ms < 3600000)
        std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(ms / 60000),
                      static_cast<long long>(ms / 1000 % 60));
    else
        std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(ms / 3600000),
                      static_cast<long long>(ms / 60000 % 60));
    return buf;
}

const char* qualityColour(uint8_t q)
{
    if (q & TAG_QUALITY_NOT_IN_PAYLOAD)
        return "\x1b[31m";
    if (q != TAG_QUALITY_FRESH)
        return "\x1b[33m";
    return "\x1b[32m";
}

// Cuts a line to `cols` characters, counting UTF-8 sequences as one, so
// that no line wraps and the redraw stays in place.
std::string fitColumns(const std::string& text, int cols)
{
    int seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen++ == cols)
            return text.substr(0, i);
    }
    return text;
}

std::string padded(const std::string& text, size_t width)
{
    return text.size() >= width ? text.substr(0, width) + " " : text + std::string(width + 1 - text.size(), ' ');
}

// A table redrawn in place when standard output is a terminal, with the
// command answers and the driver's log below it and the prompt last.
class ScreenDisplay : public Display {
public:
    ScreenDisplay(IDDriver& driver, const TagTable& tags, int intervalMs, const RunOptions& opts, const LogTail* tail,
                  const InputReader& input, const SessionStates& sessions)
        : Display(driver, tags, std::min(intervalMs, kScreenPeriodMs)), opts_(opts), tail_(tail), input_(input),
          sessions_(sessions)
    {
        const char* term = std::getenv("TERM");
        colour_ = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
        for (int k = 0; k < tags.size(); ++k) {
            nameWidth_ = std::max(nameWidth_, std::min<size_t>(24, nameToken(tags.at(k).name).size()));
            sessionWidth_ = std::max(sessionWidth_, std::min<size_t>(16, nameToken(tags.at(k).session).size()));
        }
        std::cout << "\x1b[?1049h" << std::flush; // the user's screen comes back at the end
    }

    void say(int64_t runMs, const std::string& line) override
    {
        if (finished_) {
            plainLine(runMs, line);
            return;
        }
        std::istringstream lines(line);
        for (std::string one; std::getline(lines, one);)
            messages_.push_back(stamp(runMs) + " " + one);
        while (messages_.size() > kKeptMessages)
            messages_.pop_front();
        dirty_ = true;
    }

    void poke() override { dirty_ = true; }

    void sessionChanged(int64_t, const SessionStates::Entry&) override { dirty_ = true; }

    void finish(int64_t runMs) override
    {
        if (finished_)
            return;
        finished_ = true;
        std::cout << "\x1b[?1049l" << std::flush;
        snapshot(runMs);
    }

protected:
    void draw(int64_t runMs) override
    {
        if (finished_)
            return;
        winsize ws{};
        const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
        rows_ = known ? ws.ws_row : 24;
        cols_ = known ? ws.ws_col : 80;
        std::vector<std::string> lines;
        header(runMs, lines);
        const int logRows = tail_ != nullptr ? 6 : 1;
        const int messageRows = 4;
        tagRows(lines, rows_ - static_cast<int>(lines.size()) - messageRows - logRows - 3);
        section("commands", lines);
        lastOf(std::vector<std::string>(messages_.begin(), messages_.end()), messageRows, lines);
        logSection(logRows, lines);
        present(lines);
    }

private:
    void header(int64_t runMs, std::vector<std::string>& lines)
    {
        lines.push_back(fitColumns("drvhost  " + opts_.config + "  driver=" + driver_.status() + "  " + stamp(runMs) +
                                       "  (quit or Ctrl-C stops, help lists commands)",
                                   cols_));
        const std::string states = sessions_.summary();
        if (!states.empty())
            lines.push_back(fitColumns("sessions: " + states, cols_));
        const std::string head = padded("IDX", 5) + padded("NAME", nameWidth_) + padded("SESSION", sessionWidth_) +
                                 padded("VALUE", 14) + padded("AGE", 8) + "QUALITY";
        lines.push_back(colour_ ? "\x1b[1m" + fitColumns(head, cols_) + "\x1b[0m" : fitColumns(head, cols_));
    }

    std::string tagRow(int k, const TagSample& s, int64_t now)
    {
        const TagEntry& e = tags_.at(k);
        std::string row = padded(std::to_string(k), 5) + padded(nameToken(e.name), nameWidth_) +
                          padded(nameToken(e.session), sessionWidth_);
        if (s.rc != 0)
            return fitColumns(row + "unavailable (rc=" + std::to_string(s.rc) + ")", cols_);
        row += padded(formatValue(s.data.value), 14) + padded(friendlyAge(now - s.data.timestamp), 8);
        const std::string quality = qualityWords(s.data.quality) + " (" + qualityHex(s.data.quality) + ")";
        const std::string plain = fitColumns(row + quality, cols_);
        if (!colour_ || plain.size() <= row.size())
            return plain;
        return row + qualityColour(s.data.quality) + plain.substr(row.size()) + "\x1b[0m";
    }

    void tagRows(std::vector<std::string>& lines, int room)
    {
        room = std::max(room, 1);
        const int64_t now = wallMs();
        const int shown = tags_.size() <= room ? tags_.size() : room - 1;
        for (int k = 0; k < shown; ++k)
            lines.push_back(tagRow(k, sampleTag(driver_, k), now));
        if (shown < tags_.size())
            lines.push_back("... " + std::to_string(tags_.size() - shown) + " more tags (enlarge the window)");
        if (tags_.size() == 0)
            lines.push_back("(the configuration has no tags)");
    }

    void section(const std::string& title, std::vector<std::string>& lines)
    {
        const std::string bar = fitColumns("-- " + title + " " + std::string(static_cast<size_t>(cols_), '-'), cols_);
        lines.push_back(colour_ ? "\x1b[2m" + bar + "\x1b[0m" : bar);
    }

    void lastOf(const std::vector<std::string>& source, int n, std::vector<std::string>& lines)
    {
        const size_t from = source.size() > static_cast<size_t>(n) ? source.size() - static_cast<size_t>(n) : 0;
        for (size_t i = from; i < source.size(); ++i)
            lines.push_back(fitColumns(source[i], cols_));
        for (size_t i = source.size() - from; i < static_cast<size_t>(n); ++i)
            lines.emplace_back();
    }

    void logSection(int logRows, std::vector<std::string>& lines)
    {
        if (tail_ == nullptr) {
            section(opts_.logFile.empty() ? "driver log: standard error" : "driver log: " + opts_.logFile, lines);
            return;
        }
        section("driver log", lines);
        lastOf(tail_->last(static_cast<size_t>(logRows)), logRows, lines);
    }

    // One write per frame: home, every line erased to its end, the rest of
    // the screen cleared, the prompt last so that the cursor rests there.
    void present(const std::vector<std::string>& lines)
    {
        std::string frame = "\x1b[H";
        for (const std::string& line : lines)
            frame += line + "\x1b[K\r\n";
        frame += "\x1b[J" + fitColumns("> " + input_.partial(), cols_ - 1);
        std::cout << frame << std::flush;
    }

    const RunOptions& opts_;
    const LogTail* tail_;
    const InputReader& input_;
    const SessionStates& sessions_;
    bool colour_ = false;
    bool finished_ = false;
    int rows_ = 24;
    int cols_ = 80;
    size_t nameWidth_ = 4;
    size_t sessionWidth_ = 7;
    std::deque<std::string> messages_;
};

// ---- commands -------------------------------------------------------------

// Splits at blanks; a double-quoted word may hold blanks (\" and \\ escape).
std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i == line.size())
            break;
        std::string word;
        const bool quoted = line[i] == '"';
        i += quoted ? 1 : 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted ? c == '"' : std::isspace(static_cast<unsigned char>(c)) != 0)
                break;
            if (quoted && c == '\\' && i + 1 < line.size())
                ++i;
            word += line[i];
        }
        i += (quoted && i < line.size()) ? 1 : 0;
        words.push_back(word);
    }
    return words;
}

// The text after the first `n` blank-separated words, verbatim.
std::string restAfterWords(const std::string& line, int n)
{
    size_t i = 0;
    for (int w = 0; w < n; ++w) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
    }
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
        ++i;
    return line.substr(i);
}

bool parseNumber(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

bool parseMs(const std::string& text, int& out)
{
    return parseIndexWord(text, out);
}

using SayFn = std::function<void(const std::string&)>;

// The tag and driver commands: each answers through `say`. Every answer
// that starts with "error: " and every tag operation that returns an error
// code counts as a failed command, for the run's exit status.
class Commands {
public:
    Commands(IDDriver& driver, const TagTable& tags, const SessionStates& sessions, SayFn say)
        : driver_(driver), tags_(tags), sessions_(sessions), say_(std::move(say))
    {
    }

    int failures() const { return failures_; }

    // False when `words` is none of these commands.
    bool run(const std::vector<std::string>& words)
    {
        const std::string& verb = words[0];
        if (verb == "write")
            write(words);
        else if (verb == "read")
            read(words);
        else if (verb == "drain")
            drain(words);
        else if (verb == "status")
            status();
        else if (verb == "help")
            say_(std::string("commands:\n") + kCommandsHelp);
        else
            return false;
        return true;
    }

    // The tag that `word` names, or -1 after saying why not.
    int tag(const std::string& verb, const std::string& word)
    {
        const int k = tags_.resolve(word);
        if (k < 0)
            say("error: " + verb + ": no tag '" + word + "' (the configuration has " +
                 std::to_string(tags_.size()) + " tags)");
        return k;
    }

    bool arity(const std::vector<std::string>& words, size_t n, const char* usage)
    {
        if (words.size() == n)
            return true;
        say(std::string("error: usage: ") + usage);
        return false;
    }

    IDDriver& driver() { return driver_; }
    const TagTable& tags() const { return tags_; }
    void say(const std::string& line)
    {
        if (line.rfind("error: ", 0) == 0)
            ++failures_;
        say_(line);
    }

private:
    // The driver's word, then each session's connection state.
    void status()
    {
        say_("status driver=" + driver_.status() + " tags=" + std::to_string(tags_.size()));
        for (const SessionStates::Entry& e : sessions_.snapshot())
            say_("status session " + nameToken(e.name) + " " + e.state);
    }

    void write(const std::vector<std::string>& words)
    {
        if (!arity(words, 3, "write TAG VALUE"))
            return;
        const int k = tag("write", words[1]);
        double value = 0;
        if (k < 0)
            return;
        if (!parseNumber(words[2], value)) {
            say("error: write: '" + words[2] + "' is not a number");
            return;
        }
        ExternTagData d{value, TAG_QUALITY_FRESH, wallMs()};
        const int rc = driver_.writeTag(k, &d);
        failures_ += rc != 0 ? 1 : 0;
        say_("write " + tagLabel(k, tags_) + " value=" + formatValue(value) + " rc=" + std::to_string(rc));
    }

    void read(const std::vector<std::string>& words)
    {
        if (!arity(words, 2, "read TAG"))
            return;
        const int k = tag("read", words[1]);
        if (k >= 0)
            say_("read " + tagLine(k, tags_, sampleTag(driver_, k), wallMs()));
    }

    void drain(const std::vector<std::string>& words)
    {
        if (!arity(words, 2, "drain TAG"))
            return;
        const int k = tag("drain", words[1]);
        if (k < 0)
            return;
        std::vector<ExternTagData> entries;
        const int rc = driver_.readTagBuffer(k, entries);
        failures_ += rc < 0 ? 1 : 0;
        say_("drain " + tagLabel(k, tags_) + " rc=" + std::to_string(rc) + " entries=" + std::to_string(entries.size()));
        const int64_t now = wallMs();
        for (size_t i = 0; i < entries.size(); ++i)
            say_("drain " + tagLabel(k, tags_) + " #" + std::to_string(i) + " " + entryFields(entries[i], now) +
                 " timestamp=" + std::to_string(entries[i].timestamp));
    }

    IDDriver& driver_;
    const TagTable& tags_;
    const SessionStates& sessions_;
    SayFn say_;
    int failures_ = 0;
};

// Finds a text in a growing file, reading only what was added since the
// previous look.
class FileScan {
public:
    void reset(const std::string& path, const std::string& needle, std::streamoff from)
    {
        path_ = path;
        needle_ = needle;
        carry_.clear();
        offset_ = from;
    }

    bool found()
    {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return false;
        in.seekg(offset_);
        std::string text = carry_;
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        offset_ += static_cast<std::streamoff>(text.size() - carry_.size());
        if (text.find(needle_) != std::string::npos)
            return true;
        // A needle cut between two reads is still found next time.
        const size_t keep = std::min(text.size(), needle_.size() > 0 ? needle_.size() - 1 : 0);
        carry_ = text.substr(text.size() - keep);
        return false;
    }

private:
    std::string path_;
    std::string needle_;
    std::string carry_;
    std::streamoff offset_ = 0;
};

// The commands that hold the ones after them (sleep, wait-*). One may be in
// progress at a time; the loop polls it.
struct Hold {
    enum class Kind { None, Ready, Sleep, Quality, Value, Log };
    Kind kind = Kind::None;
    std::string line; // the command, for its report
    int number = 0;   // its line in the script; 0 for standard input
    int64_t began = 0;
    int64_t until = 0;
    int tag = -1;
    std::string word;  // wait-quality
    double value = 0;  // wait-value
    FileScan scan;     // wait-log
};

bool qualityMatches(const std::string& word, uint8_t q)
{
    if (word == "fresh")
        return q == TAG_QUALITY_FRESH;
    if (word == "not-topical")
        return (q & TAG_QUALITY_NOT_TOPICAL) != 0;
    if (word == "missing" || word == "missing-from-last-payload")
        return (q & TAG_QUALITY_NOT_IN_PAYLOAD) != 0;
    return word == qualityHex(q);
}

bool knownQualityWord(const std::string& word)
{
    static const char* const words[] = {"fresh", "not-topical", "missing", "missing-from-last-payload"};
    for (const char* w : words)
        if (word == w)
            return true;
    return word.size() == 4 && word.compare(0, 2, "0x") == 0 && std::isxdigit(static_cast<unsigned char>(word[2])) &&
           std::isxdigit(static_cast<unsigned char>(word[3]));
}

// One source of command lines, the script or standard input. Each runs its
// lines in order and holds its own later lines while one of its sleeps or
// waits is in progress, so that quit and help typed on standard input act at
// once even while the script waits.
struct CommandStream {
    struct Line {
        std::string text;
        int number = 0; // the script's line number; 0 for standard input
    };
    bool isScript = false;
    std::deque<Line> pending;
    Hold hold;
};

// Runs the script's and standard input's command lines. A script line that
// fails (an error answer, a tag operation's error code, a wait that times
// out) is recorded with its line number for the run's exit status.
class CommandQueue {
public:
    // start returns before the driver has loaded its configuration, and
    // until then every tag operation answers -1; so the first command of
    // each stream waits until the last tag answers.
    // `logStart` is where this run's part of the log file begins: the file
    // is appended to, and an earlier run's lines must not end a wait.
    CommandQueue(Commands& commands, std::string logFile, std::streamoff logStart)
        : commands_(commands), logFile_(std::move(logFile)), logStart_(logStart)
    {
        script_.isScript = true;
        if (commands_.tags().size() == 0)
            return;
        for (CommandStream* stream : {&script_, &input_}) {
            stream->hold.kind = Hold::Kind::Ready;
            stream->hold.tag = commands_.tags().size() - 1;
            stream->hold.until = kReadyBoundMs;
        }
    }

    void pushScript(const std::string& line, int number) { script_.pending.push_back({line, number}); }
    void push(const std::string& line) { input_.pending.push_back({line, 0}); }

    // Runs what can run now, standard input first; true when a command asked
    // to end the run.
    bool step(int64_t runMs) { return step(input_, runMs) || step(script_, runMs); }

    // "script line N: COMMAND: why" for every script line that failed.
    const std::vector<std::string>& scriptFailures() const { return failures_; }

private:
    bool step(CommandStream& stream, int64_t runMs)
    {
        while (true) {
            if (stream.hold.kind != Hold::Kind::None && !holdOver(stream, runMs))
                return false;
            if (stream.pending.empty())
                return false;
            const CommandStream::Line line = stream.pending.front();
            stream.pending.pop_front();
            const int failuresBefore = commands_.failures();
            const bool quit = runLine(stream, line, runMs);
            if (stream.isScript && commands_.failures() != failuresBefore)
                failures_.push_back("script line " + std::to_string(line.number) + ": " + line.text);
            if (quit)
                return true;
        }
    }

    bool runLine(CommandStream& stream, const CommandStream::Line& line, int64_t runMs)
    {
        const std::vector<std::string> words = splitWords(line.text);
        if (words.empty() || words[0][0] == '#')
            return false;
        if (words[0] == "quit" || words[0] == "exit")
            return true;
        if (startHold(stream, line, words, runMs) || commands_.run(words))
            return false;
        commands_.say("error: unknown command '" + words[0] + "' (try help)");
        return false;
    }

    // True when `words` is a holding command (started, or refused with a
    // message).
    bool startHold(CommandStream& stream, const CommandStream::Line& line, const std::vector<std::string>& words,
                   int64_t runMs)
    {
        const std::string& verb = words[0];
        if (verb != "sleep" && verb != "wait-quality" && verb != "wait-value" && verb != "wait-log")
            return false;
        Hold h;
        h.line = line.text;
        h.number = line.number;
        h.began = runMs;
        if (parseHold(verb, line.text, words, h))
            stream.hold = std::move(h);
        return true;
    }

    bool parseHold(const std::string& verb, const std::string& line, const std::vector<std::string>& words, Hold& h)
    {
        int ms = 0;
        if (verb == "sleep") {
            h.kind = Hold::Kind::Sleep;
            return commands_.arity(words, 2, "sleep MS") && timeout(verb, words[1], ms, h);
        }
        if (verb == "wait-log")
            return parseWaitLog(line, words, h);
        if (!commands_.arity(words, 4, verb == "wait-value" ? "wait-value TAG VALUE MS" : "wait-quality TAG WORD MS"))
            return false;
        h.tag = commands_.tag(verb, words[1]);
        if (h.tag < 0 || !timeout(verb, words[3], ms, h))
            return false;
        if (verb == "wait-value") {
            h.kind = Hold::Kind::Value;
            return parseNumber(words[2], h.value) || refuse(verb + ": '" + words[2] + "' is not a number");
        }
        h.kind = Hold::Kind::Quality;
        h.word = words[2];
        for (char& c : h.word)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return knownQualityWord(h.word) || refuse(verb + ": unknown quality word '" + h.word + "'");
    }

    bool parseWaitLog(const std::string& line, const std::vector<std::string>& words, Hold& h)
    {
        int ms = 0;
        if (words.size() < 3)
            return refuse("usage: wait-log MS TEXT");
        if (logFile_.empty())
            return refuse("wait-log: the log is watched only when it goes to a file (--log FILE)");
        if (!timeout("wait-log", words[1], ms, h))
            return false;
        h.kind = Hold::Kind::Log;
        h.scan.reset(logFile_, restAfterWords(line, 2), logStart_);
        return true;
    }

    bool timeout(const std::string& verb, const std::string& word, int& ms, Hold& h)
    {
        if (!parseMs(word, ms))
            return refuse(verb + ": '" + word + "' is not a count of milliseconds");
        h.until = h.began + ms;
        return true;
    }

    bool refuse(const std::string& why)
    {
        commands_.say("error: " + why);
        return false;
    }

    bool conditionMet(Hold& hold)
    {
        if (hold.kind == Hold::Kind::Log)
            return hold.scan.found();
        ExternTagData d{};
        if (commands_.driver().readTag(hold.tag, &d) != 0)
            return false;
        if (hold.kind == Hold::Kind::Ready)
            return true;
        if (hold.kind == Hold::Kind::Value)
            return d.value == hold.value;
        return qualityMatches(hold.word, d.quality);
    }

    bool holdOver(CommandStream& stream, int64_t runMs)
    {
        Hold& hold = stream.hold;
        const Hold::Kind kind = hold.kind;
        if (kind != Hold::Kind::Sleep && conditionMet(hold)) {
            hold.kind = Hold::Kind::None;
            if (kind != Hold::Kind::Ready)
                commands_.say(hold.line + ": ok after " + std::to_string(runMs - hold.began) + " ms");
            return true;
        }
        if (runMs < hold.until)
            return false;
        hold.kind = Hold::Kind::None;
        if (kind == Hold::Kind::Ready) {
            // Said once, for both streams.
            if (stream.isScript)
                commands_.say("the driver did not answer for its tags within " + std::to_string(kReadyBoundMs) +
                              " ms; commands run anyway");
            return true;
        }
        if (kind == Hold::Kind::Sleep)
            return true;
        const std::string why = hold.line + ": timed out after " + std::to_string(runMs - hold.began) + " ms";
        commands_.say(why);
        if (stream.isScript)
            failures_.push_back("script line " + std::to_string(hold.number) + ": " + why);
        return true;
    }

    Commands& commands_;
    const std::string logFile_;
    const std::streamoff logStart_;
    CommandStream script_;
    CommandStream input_;
    std::vector<std::string> failures_;
};


// ---- the run --------------------------------------------------------------

bool readScript(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read script '" + path + "'";
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return true;
}

// Everything the loop works with; all of it lives on the main thread.
struct Run {
    const RunOptions& opts;
    IDDriver& driver;
    const TagTable& tags;
    InputReader& input;
    Display& display;
    CommandQueue& queue;
    SessionStates& sessions;
    LogFileLines& logLines; // the --log file's new lines; nothing without --log
    const int64_t origin;   // steadyMs() just before the driver was started

    int64_t now() const { return steadyMs() - origin; }
    int64_t deadline() const
    {
        return opts.forSeconds > 0 ? static_cast<int64_t>(opts.forSeconds * 1000.0) : INT64_MAX;
    }
};

// Sleeps until input, a signal or the next due time, at most one poll step.
void waitForInput(Run& run, int64_t runMs)
{
    const int64_t due = std::min({run.display.msUntilDue(runMs), run.deadline() - runMs,
                                  static_cast<int64_t>(kPollStepMs)});
    pollfd fds[2] = {{g_wakePipe[0], POLLIN, 0}, {run.input.fd(), POLLIN, 0}};
    const int n = poll(fds, run.input.fd() >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(due, 0)));
    if (n <= 0)
        return;
    if (fds[0].revents != 0)
        drainWakePipe();
    if (run.input.fd() < 0 || fds[1].revents == 0)
        return;
    std::vector<std::string> lines;
    run.input.readOnce(lines);
    for (const std::string& line : lines)
        run.queue.push(line);
    run.display.poke();
}

// Runs until something ends the run; returns what did.
std::string loop(Run& run)
{
    for (;;) {
        const int64_t t = run.now();
        if (g_stopSignal != 0)
            return std::string("signal ") + (g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
        if (t >= run.deadline())
            return "--for elapsed";
        if (!std::cout)
            return "standard output closed";
        if (run.queue.step(t))
            return "quit";
        run.logLines.poll([&](const std::string& line) { run.sessions.feed(line); });
        for (const SessionStates::Entry& e : run.sessions.takeChanges())
            run.display.sessionChanged(t, e);
        run.display.refresh(t);
        waitForInput(run, t);
    }
}

// Stops, destroys and unloads the driver. A watchdog ends the process with
// status 3 if that does not finish within the bound, because a host that
// hangs in stop is the fault an integrator most needs to see.
int stopAndUnload(Plugin& plugin, IDDriver* driver)
{
    std::cout << std::flush;
    std::mutex m;
    std::condition_variable cv;
    bool done = false; // guarded by m: set by the main thread, read by the watchdog
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::milliseconds(kStopBoundMs), [&] { return done; }))
            return;
        restoreTerminal();
        consoleError("the driver did not stop within 5 s");
        _exit(3);
    });
    driver->stop();
    const std::string status = driver->status();
    plugin.destroy(driver);
    dlclose(plugin.lib);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    if (status == "Stopped")
        return 0;
    consoleError("stop returned but the driver reports status '" + status + "'");
    return 1;
}

int fail(const std::string& why)
{
    consoleError(why);
    return 1;
}

// Points the driver's log where the options say, before the driver starts.
bool routeLog(const RunOptions& opts, bool screen, LogTail& tail, std::streamoff& logStart, std::string& error)
{
    g_consoleErr = dup(STDERR_FILENO);
    if (g_consoleErr < 0)
        g_consoleErr = STDERR_FILENO;
    if (!opts.logFile.empty())
        return redirectStderrTo(opts.logFile, logStart, error);
    // Always read, for the session states; without a terminal the lines go
    // on to standard error as before.
    if (!tail.start(!screen)) {
        error = "cannot capture the driver's log";
        return false;
    }
    return true;
}

// The failed script lines, each on a line of its own, and whether there
// were any.
bool reportScriptFailures(const CommandQueue& queue, int64_t runMs)
{
    const std::vector<std::string>& failed = queue.scriptFailures();
    for (const std::string& f : failed)
        std::cout << stamp(runMs) << " failed: " << f << "\n";
    std::cout << std::flush;
    if (!failed.empty())
        consoleError("the script failed at " + failed.front() +
                     (failed.size() > 1 ? " (and " + std::to_string(failed.size() - 1) + " more)" : ""));
    return !failed.empty();
}

int runStarted(const RunOptions& opts, const TagTable& tags, SessionStates& sessions,
               const std::vector<std::string>& script, Plugin& plugin, IDDriver* driver, LogTail* tail,
               std::streamoff logStart)
{
    const bool screen = isatty(STDOUT_FILENO) != 0;
    const bool editing = screen && isatty(STDIN_FILENO) != 0 && enterRawInput();
    InputReader input(editing);
    std::unique_ptr<Display> display;
    if (screen)
        display = std::make_unique<ScreenDisplay>(*driver, tags, opts.intervalMs, opts, tail, input, sessions);
    else
        display = std::make_unique<PlainDisplay>(*driver, tags, opts.intervalMs);
    const int64_t origin = steadyMs();
    Commands commands(*driver, tags, sessions,
                      [&](const std::string& line) { display->say(steadyMs() - origin, line); });
    CommandQueue queue(commands, opts.logFile, logStart);
    for (size_t i = 0; i < script.size(); ++i)
        queue.pushScript(script[i], static_cast<int>(i) + 1);
    LogFileLines logLines;
    if (!opts.logFile.empty())
        logLines.reset(opts.logFile, logStart);
    Run run{opts, *driver, tags, input, *display, queue, sessions, logLines, origin};
    const int started = driver->start(opts.config);
    if (started != 1)
        display->say(run.now(), "start returned " + std::to_string(started));
    const std::string reason = loop(run);
    display->finish(run.now());
    display->say(run.now(), "stopping: " + reason);
    restoreTerminal();
    if (tail != nullptr)
        tail->finish();
    const int rc = stopAndUnload(plugin, driver);
    std::cout << stamp(run.now()) << (rc == 0 ? " stopped cleanly" : " stop did not complete") << "\n" << std::flush;
    const bool scriptFailed = reportScriptFailures(queue, run.now());
    return rc == 0 && scriptFailed ? 1 : rc;
}

} // namespace

const char* runCommandsHelp() { return kCommandsHelp; }

static bool optionValue(const std::vector<std::string>& args, size_t& i, std::string& value, std::string& error)
{
    if (i + 1 >= args.size()) {
        error = "option " + args[i] + " needs a value";
        return false;
    }
    value = args[++i];
    return true;
}

static bool applyOption(const std::string& name, const std::string& value, RunOptions& opts, std::string& error)
{
    int ms = 0;
    double seconds = 0;
    if (name == "--driver")
        opts.driverPath = value;
    else if (name == "--log")
        opts.logFile = value;
    else if (name == "--script")
        opts.scriptFile = value;
    else if (name == "--interval" && parseMs(value, ms) && ms > 0)
        opts.intervalMs = ms;
    else if (name == "--for" && parseNumber(value, seconds) && seconds > 0 && seconds < 1e9)
        opts.forSeconds = seconds;
    else {
        error = "bad value '" + value + "' for " + name;
        return false;
    }
    return true;
}

bool parseRunOptions(const std::vector<std::string>& args, RunOptions& opts, std::string& error)
{
    static const char* const known[] = {"--driver", "--log", "--script", "--interval", "--for"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.compare(0, 2, "--") != 0) {
            if (!opts.config.empty()) {
                error = "unexpected argument '" + a + "'";
                return false;
            }
            opts.config = a;
            continue;
        }
        if (std::find(std::begin(known), std::end(known), a) == std::end(known)) {
            error = "unknown option '" + a + "'";
            return false;
        }
        std::string value;
        if (!optionValue(args, i, value, error) || !applyOption(a, value, opts, error))
            return false;
    }
    if (opts.config.empty())
        error = "run needs a configuration file";
    return !opts.config.empty();
}

int runDriver(const RunOptions& opts)
{
    TagTable tags;
    SessionStates sessions;
    std::vector<std::string> script;
    std::string error;
    if (!tags.load(opts.config, error) || !sessions.load(opts.config, error))
        return fail(error);
    if (!opts.scriptFile.empty() && !readScript(opts.scriptFile, script, error))
        return fail(error);
    Plugin plugin;
    if (!openPlugin(opts.driverPath.empty() ? defaultDriverPath() : opts.driverPath, plugin, error))
        return fail(error);
    if (!installStopSignals())
        return fail("cannot set up signal handling");
    LogTail tail;
    tail.onLine([&sessions](const std::string& line) { sessions.feed(line); });
    std::streamoff logStart = 0;
    const bool screen = isatty(STDOUT_FILENO) != 0;
    if (!routeLog(opts, screen, tail, logStart, error))
        return fail(error);
    IDDriver* driver = plugin.create();
    if (driver == nullptr)
        return fail("the plug-in's create returned no driver");
    return runStarted(opts, tags, sessions, script, plugin, driver, screen && opts.logFile.empty() ? &tail : nullptr,
                      logStart);
}
