// Several host threads writing tags of one mode-0 session at once: every
// write is one send, every number in a payload is a value its tag held, and
// once the writers are done a payload is exactly the tree builder's. Under
// TSan this is the check on the session's shared send path (the plan's kept
// number texts, the send lock).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SessionFixture.h"
#include "common/ConfigBuilder.h"
#include "payload/SessionPayload.h"

namespace fakesession
{
namespace
{

constexpr int kWriters = 4;
constexpr int kTagsPerWriter = 3;
constexpr int kWritesPerWriter = 150;

// Writer w writes its own tags; write i of writer w carries w * 1000 + i,
// which "%.6g" writes exactly.
double valueOf(int writer, int write) { return writer * 1000.0 + write; }

std::string writersConfig()
{
    testcommon::ConfigBuilder c;
    c.broker("B", 1883, "ReconnectInterval=\"1\"");
    c.session("p", "PUB", "B", "t/out", "PublishMode=\"0\"");
    for (int k = 0; k < kWriters * kTagsPerWriter; ++k)
        c.tag("v" + std::to_string(k), "p", "JSONPath=\"k" + std::to_string(100 + k) + "\"");
    return c.text();
}

// The members of a flat payload {"k100":1,...}, by key.
std::map<std::string, double> members(const std::string& payload)
{
    std::map<std::string, double> out;
    size_t at = 0;
    while ((at = payload.find('"', at)) != std::string::npos) {
        const size_t close = payload.find('"', at + 1);
        if (close == std::string::npos || close + 1 >= payload.size() || payload[close + 1] != ':')
            break;
        out[payload.substr(at + 1, close - at - 1)] = std::strtod(payload.c_str() + close + 2, nullptr);
        at = close + 1;
    }
    return out;
}

class ConcurrentWriters : public SessionFixture
{
};

TEST_F(ConcurrentWriters, EveryWriteIsOneSendOfValuesTheTagsHeld)
{
    ClientRecord client;
    startConnected(writersConfig(), client);
    std::this_thread::sleep_for(300ms); // any publish of the load's values has happened
    const size_t before = sessionClients().front().sends.size();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([this, w] {
            for (int i = 0; i < kWritesPerWriter; ++i) {
                ExternTagData d { valueOf(w, i), TAG_QUALITY_FRESH, 0 };
                driver_.writeTag(w * kTagsPerWriter + i % kTagsPerWriter, &d);
            }
        });
    for (std::thread& t : writers)
        t.join();
    const std::vector<fakemqtt::SendCall> sends = sessionClients().front().sends;
    ASSERT_EQ(sends.size() - before, static_cast<size_t>(kWriters * kWritesPerWriter));

    // What each tag may show: its initial 0 or any value written to it.
    std::map<std::string, std::set<double>> held;
    for (int k = 0; k < kWriters * kTagsPerWriter; ++k)
        held["k" + std::to_string(100 + k)].insert(0.0);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kWritesPerWriter; ++i)
            held["k" + std::to_string(100 + w * kTagsPerWriter + i % kTagsPerWriter)].insert(valueOf(w, i));
    for (size_t s = before; s < sends.size(); ++s) {
        const std::map<std::string, double> got = members(sends[s].payload);
        ASSERT_EQ(got.size(), held.size()) << sends[s].payload;
        for (const auto& [key, value] : got)
            ASSERT_TRUE(held[key].count(value)) << key << " = " << value << " in " << sends[s].payload;
    }

    // Quiet again: one more write publishes the tree's bytes.
    ExternTagData last { 7.5, TAG_QUALITY_FRESH, 0 };
    ASSERT_EQ(driver_.writeTag(0, &last), 0);
    const std::vector<fakemqtt::SendCall> after = sessionClients().front().sends;
    ASSERT_EQ(after.size(), sends.size() + 1);
    EXPECT_EQ(after.back().payload, buildSessionPayload(0, nullptr));
}

} // namespace
} // namespace fakesession
