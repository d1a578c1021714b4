/*
 * Splices one integer member in before the closing brace, without parsing the text; {} gets no
 * leading comma, {"a":1} does.
 */
#include "SampleTime.h"

#include "JsonNode.h"

void addSampleTime(std::string& json, const std::string& key, int64_t ms)
{
    if (json.size() < 2 || json.front() != '{' || json.back() != '}')
        return;
    std::string member;
    if (json.size() > 2)
        member += ',';
    appendJsonKey(key, member);
    member += ':';
    member += std::to_string(ms);
    json.insert(json.size() - 1, member);
}
