/*
 * Decides whether a tag's quality byte satisfies the word of a wait-quality command.
 * knownQualityWord vets the word when the wait starts, and qualityMatches is then asked at each
 * poll, so both must accept the same words.
 */
#include "CommandQueue.h"

#include "TagTable.h"

namespace drvrun
{

bool qualityMatches(const std::string& word, uint8_t q)
{
    if (word == "fresh")
        return q == TAG_QUALITY_FRESH;
    // A bit test, so other bits may be set too; fresh above needs the whole byte equal.
    if (word == "not-topical")
        return (q & TAG_QUALITY_NOT_TOPICAL) != 0;
    if (word == "missing" || word == "missing-from-last-payload")
        return (q & TAG_QUALITY_NOT_IN_PAYLOAD) != 0;
    return word == qualityHex(q);
}

bool knownQualityWord(const std::string& word)
{
    static const char* const words[] = { "fresh", "not-topical", "missing", "missing-from-last-payload" };
    for (const char* w : words)
        if (word == w)
            return true;
    return word.size() == 4 && word.compare(0, 2, "0x") == 0 && std::isxdigit(static_cast<unsigned char>(word[2]))
        && std::isxdigit(static_cast<unsigned char>(word[3]));
}

} // namespace drvrun
