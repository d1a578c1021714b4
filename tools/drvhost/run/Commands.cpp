/*
 * Turns a command line into the words and numbers that Commands and CommandQueue work on, and
 * holds the list that help prints. Most commands see only the words from splitWords, while
 * wait-log goes back to the raw line through restAfterWords so that its text keeps its blanks and
 * quotes. Nothing here keeps state between calls.
 */
#include "Commands.h"

#include <cctype>
#include <cstdlib>

#include "RunClock.h"
#include "TagLines.h"

namespace drvrun
{

const char* const kCommandsHelp
    = "  write TAG VALUE            write VALUE (a number, nan or inf) to TAG with quality 0\n"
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
        // A quote counts only at the start of a word: a"b keeps it, and "a b"c gives the two words
        // a b and c.
        const bool quoted = line[i] == '"';
        i += quoted ? 1 : 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted ? c == '"' : std::isspace(static_cast<unsigned char>(c)) != 0)
                break;
            // Inside quotes a backslash is dropped and the next character kept, whatever it is, so
            // \" does not end the word.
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
    // Only the blanks before the text go: with n = 2, "wait-log 500  a  b" gives "a  b".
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
    // Trailing characters refuse the word, as in "1.5x", but `out` has been overwritten by then.
    return *end == '\0';
}

// Durations take whatever form parseIndexWord accepts, so a change there also changes sleep and
// the waits.
bool parseMs(const std::string& text, int& out) { return parseIndexWord(text, out); }

} // namespace drvrun
