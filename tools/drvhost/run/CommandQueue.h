// The order in which `drvhost run` runs its command lines, and the commands
// that hold the ones after them (sleep, wait-quality, wait-value, wait-log).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Commands.h"
#include "IDDriver.h"

namespace drvrun
{

constexpr int kReadyBoundMs = 5000; // commands wait this long for the driver's tags

// Finds a text in a growing file, reading only what was added since the
// previous look.
class FileScan
{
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
    int number = 0; // its line in the script; 0 for standard input
    int64_t began = 0;
    int64_t until = 0;
    int tag = -1;
    std::string word; // wait-quality
    double value = 0; // wait-value
    FileScan scan; // wait-log
};

// True when quality byte `q` matches `word`: fresh, not-topical, missing
// (or missing-from-last-payload), or the exact byte as 0xNN.
bool qualityMatches(const std::string& word, uint8_t q);
// True when `word` is one of the words qualityMatches knows.
bool knownQualityWord(const std::string& word);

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
class CommandQueue
{
public:
    // start returns before the driver has loaded its configuration, and
    // until then every tag operation answers -1; so the first command of
    // each stream waits until the last tag answers.
    // `logStart` is where this run's part of the log file begins: the file
    // is appended to, and an earlier run's lines must not end a wait.
    CommandQueue(Commands& commands, std::string logFile, std::streamoff logStart)
        : commands_(commands)
        , logFile_(std::move(logFile))
        , logStart_(logStart)
    {
        script_.isScript = true;
        if (commands_.tags().size() == 0)
            return;
        for (CommandStream* stream : { &script_, &input_ }) {
            stream->hold.kind = Hold::Kind::Ready;
            stream->hold.tag = commands_.tags().size() - 1;
            stream->hold.until = kReadyBoundMs;
        }
    }

    void pushScript(const std::string& line, int number) { script_.pending.push_back({ line, number }); }
    void push(const std::string& line) { input_.pending.push_back({ line, 0 }); }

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
    bool startHold(
        CommandStream& stream, const CommandStream::Line& line, const std::vector<std::string>& words, int64_t runMs)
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
        ExternTagData d {};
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
                commands_.say("the driver did not answer for its tags within " + std::to_string(kReadyBoundMs)
                    + " ms; commands run anyway");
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

} // namespace drvrun
