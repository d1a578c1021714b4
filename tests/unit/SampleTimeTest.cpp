// The sample time a session's TimestampKey adds to its JSON payloads.
#include <gtest/gtest.h>

#include <string>

#include "payload/SampleTime.h"

namespace
{

struct SampleTimeCase {
    const char* payload;
    const char* key;
    const char* expected;
};

TEST(SampleTime, IsTheLastMemberOfTheDocument)
{
    const SampleTimeCase cases[] = {
        { "{}", "ts", "{\"ts\":1766300000123}" },
        { "{\"v\":1}", "ts", "{\"v\":1,\"ts\":1766300000123}" },
        { "{\"a\":{\"b\":2.5},\"z\":-1}", "sampled", "{\"a\":{\"b\":2.5},\"z\":-1,\"sampled\":1766300000123}" },
        { "{\"v\":1}", "a\"b\\c\n", "{\"v\":1,\"a\\\"b\\\\c\\n\":1766300000123}" },
        // Not an object: left as it is.
        { "12.5", "ts", "12.5" },
        { "", "ts", "" },
        { "{\"v\":1", "ts", "{\"v\":1" },
    };
    for (const auto& c : cases) {
        std::string payload = c.payload;
        addSampleTime(payload, c.key, 1766300000123);
        EXPECT_EQ(payload, c.expected) << c.payload;
    }
}

} // namespace
