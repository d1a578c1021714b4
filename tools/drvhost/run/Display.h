// The periodic output of `drvhost run` and the answers to its commands, as
// plain stamped lines; ScreenDisplay draws the same on a terminal.
#pragma once

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "DriverStatus.h"
#include "IDDriver.h"
#include "RunClock.h"
#include "TagLines.h"
#include "TagTable.h"

namespace drvrun
{

class Display
{
public:
    Display(IDDriver& driver, const TagTable& tags, int periodMs)
        : driver_(driver)
        , tags_(tags)
        , periodMs_(periodMs)
    {
    }
    virtual ~Display() = default;

    // A command's answer; each line of it is stamped.
    virtual void say(int64_t runMs, const std::string& text)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            plainLine(runMs, line);
    }
    // Input changed what the screen shows.
    virtual void poke() { }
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

public:
    // The driver's counters, for displays that show them. Set before the run.
    void showCounters(const DriverStatus* counters) { counters_ = counters; }

protected:
    std::vector<std::string> sessionCounterLines() const
    {
        return counters_ != nullptr ? counters_->sessionLines(true) : std::vector<std::string>();
    }

    IDDriver& driver_;
    const TagTable& tags_;
    const int periodMs_;
    int64_t nextDue_ = 0;
    bool dirty_ = false; // only a screen sets it
    const DriverStatus* counters_ = nullptr;
};

// Plain lines when standard output is not a terminal: one line per tag per
// interval, so that a reader can follow each tag over time.
class PlainDisplay : public Display
{
public:
    PlainDisplay(IDDriver& driver, const TagTable& tags, int intervalMs)
        : Display(driver, tags, intervalMs)
    {
        nextDue_ = intervalMs;
    }
};

} // namespace drvrun
