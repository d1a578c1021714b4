/*
 * Samples a tag through the driver and formats it as one line, the read's return code choosing
 * between value fields and an unavailable note.
 */
#include "TagLines.h"

namespace drvrun
{

TagSample sampleTag(IDDriver& driver, int k)
{
    TagSample s;
    s.rc = driver.readTag(k, &s.data);
    return s;
}

std::string entryFields(const ExternTagData& d, int64_t nowWall)
{
    // A timestamp of 880 at nowWall 1000 gives 120ms; a later timestamp than nowWall gives a
    // negative age.
    return "value=" + formatValue(d.value) + " quality=" + qualityToken(d.quality)
        + " age=" + std::to_string(nowWall - d.timestamp) + "ms";
}

std::string tagLabel(int k, const TagTable& tags) { return std::to_string(k) + " " + nameToken(tags.at(k).name); }

// "0 temp session=pubSess value=21.5 quality=fresh(0x00) age=120ms"
std::string tagLine(int k, const TagTable& tags, const TagSample& s, int64_t nowWall)
{
    const std::string head = tagLabel(k, tags) + " session=" + nameToken(tags.at(k).session);
    // A TagSample never filled keeps rc -1 and ends here too.
    if (s.rc != 0)
        return head + " unavailable(rc=" + std::to_string(s.rc) + ")";
    return head + " " + entryFields(s.data, nowWall);
}

} // namespace drvrun
