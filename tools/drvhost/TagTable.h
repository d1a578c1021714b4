// The tags of a configuration file as a host sees them, and how drvhost
// shows a tag's value and quality.
//
// A host reaches the driver only through IDDriver, which knows tags by index
// alone; the names and sessions come from the same file the driver loads, read
// the way the driver reads it (first Options, first Tags, its direct Tag
// children in file order), so that index k here is index k in the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TagEntry {
    std::string name; // the Name attribute, empty when absent
    std::string session; // the Session attribute, empty when absent
};

class TagTable
{
public:
    // False, with a one-line reason, when the file cannot be read or parsed or
    // has no <Options> element. A file without <Tags> loads as no tags.
    bool load(const std::string& path, std::string& error);

    int size() const { return static_cast<int>(tags_.size()); }
    const TagEntry& at(int index) const { return tags_[static_cast<size_t>(index)]; }

    // The tag that `word` names: a word of digits is an index, anything else
    // the name of the first tag called so. -1 when there is none.
    int resolve(const std::string& word) const;

private:
    std::vector<TagEntry> tags_;
};

// True when `word` is a non-empty run of decimal digits that fits an int;
// the value goes to `out`.
bool parseIndexWord(const std::string& word, int& out);

// "fresh", "not topical", "missing from last payload", or the words of
// every set bit joined by ", " ("other bits" for bits the driver never sets).
std::string qualityWords(uint8_t quality);

// The words with the raw byte, as one token without blanks, for lines that
// tools parse: "fresh(0x00)", "not-topical+missing-from-last-payload(0xc0)".
std::string qualityToken(uint8_t quality);

// The raw byte as "0x" and two hex digits.
std::string qualityHex(uint8_t quality);

// The shortest text that reads back as the same double ("21.5", "0.1",
// "nan", "inf").
std::string formatValue(double value);

// The name as one token: quoted (with \" and \\ escaped) when it is empty or
// holds blanks or quotes, otherwise verbatim.
std::string nameToken(const std::string& name);
