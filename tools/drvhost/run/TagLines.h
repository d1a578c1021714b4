// One tag as `drvhost run` prints it: a sample taken through readTag and its
// line of key=value fields.
#pragma once

#include <cstdint>
#include <string>

#include "IDDriver.h"
#include "TagTable.h"

namespace drvrun
{

struct TagSample {
    int rc = -1;
    ExternTagData data {};
};

TagSample sampleTag(IDDriver& driver, int k);
// "value=21.5 quality=fresh(0x00) age=120ms"
std::string entryFields(const ExternTagData& d, int64_t nowWall);
// "0 temp"
std::string tagLabel(int k, const TagTable& tags);
// "0 temp session=pubSess value=21.5 quality=fresh(0x00) age=120ms"
std::string tagLine(int k, const TagTable& tags, const TagSample& s, int64_t nowWall);

} // namespace drvrun
