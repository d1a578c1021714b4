// The table `drvhost run` redraws in place on a terminal.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Display.h"
#include "InputReader.h"
#include "LogTail.h"
#include "RunCommand.h"

namespace drvrun
{

constexpr int kScreenPeriodMs = 250; // the table's age column should tick visibly
constexpr size_t kKeptMessages = 50;

// "120ms", "4.2s", "3m07s", "2h05m"
std::string friendlyAge(int64_t ms);
// The colour escape for a quality: green fresh, red missing, yellow otherwise.
const char* qualityColour(uint8_t q);
// Colour escapes would be counted as characters here, so callers cut first and add colour
// afterwards.
std::string fitColumns(const std::string& text, int cols);
// `text` cut or padded to `width` columns and one blank.
std::string padded(const std::string& text, size_t width);

// A table redrawn in place when standard output is a terminal, with the
// command answers and the driver's log below it and the prompt last.
class ScreenDisplay : public Display
{
public:
    // The options, the log tail and the input reader are not copied, so they must outlive the
    // display.
    ScreenDisplay(IDDriver& driver, const TagTable& tags, int intervalMs, const RunOptions& opts, const LogTail* tail,
        const InputReader& input)
        : Display(driver, tags, std::min(intervalMs, kScreenPeriodMs))
        , opts_(opts)
        , tail_(tail)
        , input_(input)
    {
        const char* term = std::getenv("TERM");
        colour_ = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
        for (int k = 0; k < tags.size(); ++k) {
            // The widths start at the length of the column titles and grow with the longest token
            // up to 24 and 16; padded() cuts what is longer.
            nameWidth_ = std::max(nameWidth_, std::min<size_t>(24, nameToken(tags.at(k).name).size()));
            sessionWidth_ = std::max(sessionWidth_, std::min<size_t>(16, nameToken(tags.at(k).session).size()));
        }
        std::cout << "\x1b[?1049h" << std::flush; // the user's screen comes back at the end
    }

    void say(int64_t runMs, const std::string& line) override
    {
        // Once the table is gone there is no frame to show a message in, so it is printed
        // directly.
        if (finished_) {
            plainLine(runMs, line);
            return;
        }
        // An answer of several lines becomes several messages, each with its own stamp, because a
        // line break inside one would upset the frame's row count. An empty answer adds nothing.
        std::istringstream lines(line);
        for (std::string one; std::getline(lines, one);)
            messages_.push_back(stamp(runMs) + " " + one);
        while (messages_.size() > kKeptMessages)
            messages_.pop_front();
        dirty_ = true;
    }

    void poke() override { dirty_ = true; }

    void finish(int64_t runMs) override
    {
        if (finished_)
            return;
        finished_ = true;
        // The user's own screen must be back before the snapshot is taken, or its output would
        // vanish with the table's screen.
        std::cout << "\x1b[?1049l" << std::flush;
        snapshot(runMs);
    }

protected:
    void draw(int64_t runMs) override
    {
        if (finished_)
            return;
        // Asked again for each frame, so a resized window is followed; 24 by 80 serves when the
        // terminal gives no size.
        winsize ws {};
        const bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
        rows_ = known ? ws.ws_row : 24;
        cols_ = known ? ws.ws_col : 80;
        std::vector<std::string> lines;
        header(runMs, lines);
        const int logRows = tail_ != nullptr ? 6 : 1;
        const int messageRows = 4;
        const std::vector<std::string> sessions = sessionCounterLines();
        const int sessionRows = sessions.empty() ? 0 : static_cast<int>(sessions.size()) + 1;
        // The 3 stands for the two section bars and the prompt. With 24 rows, 2 header lines, 4
        // messages, 6 log lines and no session lines, 24 - 2 - 4 - 6 - 3 leaves 9 rows for tags.
        tagRows(lines, rows_ - static_cast<int>(lines.size()) - messageRows - logRows - sessionRows - 3);
        if (!sessions.empty()) {
            section("sessions: counters that are not 0", lines);
            for (const std::string& s : sessions)
                lines.push_back(fitColumns(s, cols_));
        }
        section("commands", lines);
        lastOf(std::vector<std::string>(messages_.begin(), messages_.end()), messageRows, lines);
        logSection(logRows, lines);
        present(lines);
    }

private:
    void header(int64_t runMs, std::vector<std::string>& lines)
    {
        lines.push_back(fitColumns("drvhost  " + opts_.config + "  driver=" + driver_.status() + "  " + stamp(runMs)
                + "  (quit or Ctrl-C stops, help lists commands)",
            cols_));
        const std::string head = padded("IDX", 5) + padded("NAME", nameWidth_) + padded("SESSION", sessionWidth_)
            + padded("VALUE", 14) + padded("AGE", 8) + "QUALITY";
        lines.push_back(colour_ ? "\x1b[1m" + fitColumns(head, cols_) + "\x1b[0m" : fitColumns(head, cols_));
    }

    std::string tagRow(int k, const TagSample& s, int64_t now)
    {
        const TagEntry& e = tags_.at(k);
        std::string row = padded(std::to_string(k), 5) + padded(nameToken(e.name), nameWidth_)
            + padded(nameToken(e.session), sessionWidth_);
        // With a nonzero rc the sample's value, time and quality are not used.
        if (s.rc != 0)
            return fitColumns(row + "unavailable (rc=" + std::to_string(s.rc) + ")", cols_);
        row += padded(formatValue(s.data.value), 14) + padded(friendlyAge(now - s.data.timestamp), 8);
        const std::string quality = qualityWords(s.data.quality) + " (" + qualityHex(s.data.quality) + ")";
        const std::string plain = fitColumns(row + quality, cols_);
        // When the cut fell inside or right after the fixed cells, no quality text is left to
        // colour. Otherwise the row survived whole, and what follows row.size() is the visible
        // part of the quality.
        if (!colour_ || plain.size() <= row.size())
            return plain;
        return row + qualityColour(s.data.quality) + plain.substr(row.size()) + "\x1b[0m";
    }

    void tagRows(std::vector<std::string>& lines, int room)
    {
        // A tiny window still gets one line, though the frame may then be taller than the window.
        room = std::max(room, 1);
        // One clock reading serves all rows, so their ages can be compared.
        const int64_t now = wallMs();
        // When the tags do not fit, one row is given up for the note below: 10 tags in 9 rows show
        // 8 tags and "... 2 more tags".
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
        // The dashes alone fill a whole line, so the cut always leaves a bar of full width,
        // whatever the title's length.
        const std::string bar = fitColumns("-- " + title + " " + std::string(static_cast<size_t>(cols_), '-'), cols_);
        lines.push_back(colour_ ? "\x1b[2m" + bar + "\x1b[0m" : bar);
    }

    void lastOf(const std::vector<std::string>& source, int n, std::vector<std::string>& lines)
    {
        const size_t from = source.size() > static_cast<size_t>(n) ? source.size() - static_cast<size_t>(n) : 0;
        for (size_t i = from; i < source.size(); ++i)
            lines.push_back(fitColumns(source[i], cols_));
        // Blank lines make up the count, so the sections below keep their place: 2 messages with n
        // = 4 are followed by 2 blanks.
        for (size_t i = source.size() - from; i < static_cast<size_t>(n); ++i)
            lines.emplace_back();
    }

    void logSection(int logRows, std::vector<std::string>& lines)
    {
        // Without a tail the log goes elsewhere, and this bar only names the place.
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
        // One column stays free so that the cursor does not rest beyond the last one. No line
        // break follows, since in the bottom row it would scroll the frame up.
        frame += "\x1b[J" + fitColumns("> " + input_.partial(), cols_ - 1);
        std::cout << frame << std::flush;
    }

    const RunOptions& opts_;
    // Null when the driver's log is not captured for the table.
    const LogTail* tail_;
    const InputReader& input_;
    bool colour_ = false;
    // Set once by finish() and never cleared; from then on draw() does nothing.
    bool finished_ = false;
    int rows_ = 24;
    int cols_ = 80;
    size_t nameWidth_ = 4;
    size_t sessionWidth_ = 7;
    // Oldest first, at most kKeptMessages; a frame shows the last 4.
    std::deque<std::string> messages_;
};

} // namespace drvrun
