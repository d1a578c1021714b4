// The tag and driver commands of `drvhost run` and the word parsing they
// share with the holding commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "DriverStatus.h"
#include "IDDriver.h"
#include "RunClock.h"
#include "TagLines.h"
#include "TagTable.h"

namespace drvrun
{

// The command list printed by `help` and the tool's usage text.
extern const char* const kCommandsHelp;

// Splits at blanks; a double-quoted word may hold blanks (\" and \\ escape).
std::vector<std::string> splitWords(const std::string& line);
// The text after the first `n` blank-separated words, verbatim.
std::string restAfterWords(const std::string& line, int n);
// The whole of `text` read by strtod.
bool parseNumber(const std::string& text, double& out);
bool parseMs(const std::string& text, int& out);

using SayFn = std::function<void(const std::string&)>;

// The tag and driver commands: each answers through `say`.
class Commands
{
public:
    Commands(IDDriver& driver, const TagTable& tags, SayFn say)
        : driver_(driver)
        , tags_(tags)
        , say_(std::move(say))
    {
    }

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
            say_("error: " + verb + ": no tag '" + word + "' (the configuration has " + std::to_string(tags_.size())
                + " tags)");
        return k;
    }

    bool arity(const std::vector<std::string>& words, size_t n, const char* usage)
    {
        if (words.size() == n)
            return true;
        say_(std::string("error: usage: ") + usage);
        return false;
    }

    IDDriver& driver() { return driver_; }
    const TagTable& tags() const { return tags_; }
    void say(const std::string& line) { say_(line); }
    // The plug-in's counters for `status`. Set before the run.
    void showCounters(const DriverStatus* counters) { counters_ = counters; }

private:
    void write(const std::vector<std::string>& words)
    {
        if (!arity(words, 3, "write TAG VALUE"))
            return;
        const int k = tag("write", words[1]);
        double value = 0;
        if (k < 0)
            return;
        if (!parseNumber(words[2], value)) {
            say_("error: write: '" + words[2] + "' is not a number");
            return;
        }
        ExternTagData d { value, TAG_QUALITY_FRESH, wallMs() };
        const int rc = driver_.writeTag(k, &d);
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
        say_(
            "drain " + tagLabel(k, tags_) + " rc=" + std::to_string(rc) + " entries=" + std::to_string(entries.size()));
        const int64_t now = wallMs();
        for (size_t i = 0; i < entries.size(); ++i)
            say_("drain " + tagLabel(k, tags_) + " #" + std::to_string(i) + " " + entryFields(entries[i], now)
                + " timestamp=" + std::to_string(entries[i].timestamp));
    }

    // The driver's status, then one line per session with its counters
    // when the plug-in has the status function.
    void status()
    {
        say_("status driver=" + driver_.status() + " tags=" + std::to_string(tags_.size()));
        if (counters_ == nullptr || !counters_->available()) {
            say_("status: the plug-in has no counters (no mqttDriverStatus)");
            return;
        }
        for (const std::string& line : counters_->sessionLines(false))
            say_(line);
    }

    IDDriver& driver_;
    const TagTable& tags_;
    SayFn say_;
    const DriverStatus* counters_ = nullptr;
};

} // namespace drvrun
