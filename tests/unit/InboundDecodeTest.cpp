// Arriving payloads decoded into the tags of a subscribing session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionWords.h"
#include "config/TagValue.h"
#include "payload/InboundDecode.h"
#include "tags/TagQueues.h"

namespace
{

using cfgtest::hasLine;
using cfgtest::options;
using testsupport::countOf;

// Level 2 is what lets the [TAG] change lines through; at level 1 they are left out. The default
// quality 64 is nonzero, so both a reset to 0 and an added 0x80 bit show up in the checks.
const std::string kDebugDrv = "<Drv LogLevel=\"2\" DefaultQuality=\"64\"/>";

// Copies by iterator range, so zero bytes stay in and size() is the true payload length.
std::string bytes(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

std::string notFound(const std::string& path, const std::string& tag)
{
    return "Locator '" + path + "' not found in payload for tag '" + tag + "'";
}

// NaN is unequal to itself, so it is matched by kind; other values must be exactly equal, without
// a tolerance.
void expectSameData(const ExternTagData& actual, const ExternTagData& expected)
{
    if (std::isnan(expected.value))
        EXPECT_TRUE(std::isnan(actual.value));
    else
        EXPECT_EQ(actual.value, expected.value);
    EXPECT_EQ(actual.quality, expected.quality);
    EXPECT_EQ(actual.timestamp, expected.timestamp);
}

// A test calls load(), feeds messages through apply() and reads the global tag table and queues
// back through data(), lastValue() and queue(). Tags and sessions are addressed by their position
// in the configuration, so reordering the XML of a test changes what its indices mean.
class InboundDecodeTest : public cfgtest::ConfigFixture
{
protected:
    void TearDown() override
    {
        // The queues are global, so what a test queued is dropped here, before the base class runs
        // its own teardown.
        replaceTagQueues(0);
        ConfigFixture::TearDown();
    }

    // Loads the sessions and tags and gives every tag an empty queue, as a
    // start of the driver does.
    void load(const std::string& sessions, const std::string& tags, const std::string& drv = kDebugDrv)
    {
        // tagCount() is read after the load, so the number of queues follows the tags just loaded.
        loadXml(options(drv + "<BrokerList/><SessionList>" + sessions + "</SessionList><Tags>" + tags + "</Tags>"));
        replaceTagQueues(tagCount());
    }

    // Decodes one message and gives back what the driver logged meanwhile.
    std::string apply(int session, const std::string& payload)
    {
        // The length is passed along with the pointer, which lets payloads with NUL bytes inside
        // reach the decoder whole.
        return testsupport::captureStderr(
            [&] { applyPayloadToSession(session, payload.data(), static_cast<int>(payload.size())); });
    }

    // The payload type picks the decoding: JSON searches by path, BINARY cuts out bytes, and other
    // words read the payload as one number.
    static std::string session(const std::string& name, const std::string& payloadType, const std::string& extra = "")
    {
        return "<Session Name=\"" + name + "\" Direction=\"SUB\" PayloadType=\"" + payloadType + "\" " + extra + "/>";
    }

    // Returns a copy, so a snapshot taken before a message can still be compared after it.
    static ExternTagData data(int k) { return loadTagData(g_mqttTagArr[k]); }
    static double lastValue(int k) { return loadLastValue(g_mqttTagArr[k]); }
    static const TagQueue& queue(int k) { return g_tagBuffers[k]; }

    // The tag holds a value found in the message decoded between the two
    // times, with exactly one queued copy of it.
    static void expectFresh(int k, double value, int64_t before, int64_t after)
    {
        const ExternTagData d = data(k);
        EXPECT_EQ(d.value, value);
        EXPECT_EQ(d.quality, 0);
        // Both bounds are inclusive, because the decode may fall into the same clock tick as
        // either reading.
        EXPECT_GE(d.timestamp, before);
        EXPECT_LE(d.timestamp, after);
        EXPECT_EQ(lastValue(k), value);
        // Stops the helper on a wrong size, since front() of an empty queue is undefined.
        ASSERT_EQ(queue(k).size(), 1u);
        expectSameData(queue(k).front(), d);
    }

    // The tag kept what it held in `was`, gained only the not-found bit and
    // queued nothing.
    static void expectNotFound(int k, const ExternTagData& was, double wasLast)
    {
        const ExternTagData d = data(k);
        EXPECT_EQ(d.value, was.value);
        // The bit is or-ed into the old quality: 64 (0x40) becomes 0xC0, while a tag loaded with
        // quality 0 ends at 0x80.
        EXPECT_EQ(d.quality, was.quality | 0x80);
        EXPECT_EQ(d.timestamp, was.timestamp);
        EXPECT_EQ(lastValue(k), wasLast);
        EXPECT_TRUE(queue(k).empty());
    }
};

TEST_F(InboundDecodeTest, JsonLookups)
{
    struct Case {
        const char* payload;
        const char* path;
        bool found;
        double value;
        const char* changeLine; // the debug line of a found value
    };
    // A number in quotes counts as found, but true, a non-numeric text and an empty payload do
    // not, and neither does a path without any key. The change line prints six significant digits
    // while the tag keeps the full double, so 0.1234567 is stored but logged as 0.123457.
    const std::vector<Case> cases = {
        { R"({"t":21.5})", "$.t", true, 21.5, "[TAG] T (path=$.t) changed 3 -> 21.5" },
        { R"({"a":{"b":7}})", "a.b", true, 7, "[TAG] T (path=a.b) changed 3 -> 7" },
        { R"({"t":"21.5"})", "t", true, 21.5, "[TAG] T (path=t) changed 3 -> 21.5" },
        { R"({"t": -1.5e3})", "t", true, -1500, "[TAG] T (path=t) changed 3 -> -1500" },
        { R"({"a":{"b":{"c":0}}})", "$.a.b.c", true, 0, "[TAG] T (path=$.a.b.c) changed 3 -> 0" },
        { R"({"t":0.1234567})", "t", true, 0.1234567, "[TAG] T (path=t) changed 3 -> 0.123457" },
        { R"({"x":1})", "t", false, 0, nullptr },
        { R"({"t":"abc"})", "t", false, 0, nullptr },
        { R"({"t":true})", "t", false, 0, nullptr },
        { R"({"a":{"c":1}})", "a.b", false, 0, nullptr },
        { R"({"t":1})", "", false, 0, nullptr },
        { R"({"t":1})", "$", false, 0, nullptr },
        { "", "t", false, 0, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("payload ") + c.payload + " path " + c.path);
        // Each case starts over from Init 3 and an empty queue; otherwise the second case would
        // log a change from 21.5 instead of 3.
        cfgtest::resetDriverGlobals();
        load(session("S", "JSON"),
            std::string("<Tag Name=\"T\" Session=\"S\" Init=\"3\" JSONPath=\"") + c.path + "\"/>");
        // Must be taken before the message, as a miss is judged by what the tag held until then.
        const ExternTagData was = data(0);
        ASSERT_EQ(was.quality, 64);
        const int64_t before = mqttGetTime();
        const std::string log = apply(0, c.payload);
        const int64_t after = mqttGetTime();
        if (c.found) {
            expectFresh(0, c.value, before, after);
            EXPECT_TRUE(hasLine(log, c.changeLine)) << log;
            EXPECT_EQ(countOf(log, "not found"), 0u) << log;
        } else {
            expectNotFound(0, was, 3);
            EXPECT_TRUE(hasLine(log, notFound(c.path, "T"))) << log;
            EXPECT_EQ(countOf(log, "[TAG]"), 0u) << log;
        }
    }
}

TEST_F(InboundDecodeTest, EveryMessageQueuesButOnlyAChangeIsLogged)
{
    load(session("S", "JSON"), R"(<Tag Name="T" Session="S" JSONPath="t" Init="3"/>)");
    struct Step {
        const char* payload;
        const char* changeLine; // nullptr: the value did not change
    };
    // The steps share one tag, so each is compared with the value before it. The comparison is by
    // number, not by text: "21.5" in quotes after 21.5 is no change. Going back to 3 is one,
    // because the tag held 22 by then, even though 3 was its Init value.
    const std::vector<Step> steps = {
        { R"({"t":21.5})", "[TAG] T (path=t) changed 3 -> 21.5" },
        { R"({"t":21.5})", nullptr },
        { R"({"t":"21.5"})", nullptr },
        { R"({"t":22})", "[TAG] T (path=t) changed 21.5 -> 22" },
        { R"({"t":3})", "[TAG] T (path=t) changed 22 -> 3" },
    };
    const double values[] = { 21.5, 21.5, 21.5, 22, 3 };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string log = apply(0, steps[i].payload);
        EXPECT_EQ(countOf(log, "[TAG]"), steps[i].changeLine ? 1u : 0u) << log;
        if (steps[i].changeLine) {
            EXPECT_TRUE(hasLine(log, steps[i].changeLine)) << log;
        }
        // The queue grows by one per message whether or not the value changed: after the third
        // step it holds three entries, though only one change line was written.
        ASSERT_EQ(queue(0).size(), i + 1);
        EXPECT_EQ(queue(0).back().value, values[i]);
        EXPECT_EQ(queue(0).back().quality, 0);
    }
    // Equal timestamps are accepted, as several messages can be decoded within one clock tick.
    for (size_t i = 1; i < queue(0).size(); ++i)
        EXPECT_GE(queue(0)[i].timestamp, queue(0)[i - 1].timestamp);
}

TEST_F(InboundDecodeTest, ChangeLineIsDebugOnly)
{
    // Tag M finds nothing in the payload, so its warning shows that logging works at level 1 while
    // the change line of T is held back.
    load(session("S", "JSON"), R"(<Tag Name="T" Session="S" JSONPath="t"/><Tag Name="M" Session="S" JSONPath="m"/>)",
        "<Drv LogLevel=\"1\"/>");
    const std::string log = apply(0, R"({"t":5})");
    EXPECT_EQ(data(0).value, 5);
    EXPECT_EQ(countOf(log, "[TAG]"), 0u) << log;
    EXPECT_TRUE(hasLine(log, notFound("m", "M"))) << log;
}

TEST_F(InboundDecodeTest, NaNCountsAsChangedEveryTime)
{
    load(session("S", "JSON"), R"(<Tag Name="T" Session="S" JSONPath="t" Init="3"/>)");
    const std::string first = apply(0, R"({"t":"nan"})");
    const std::string second = apply(0, R"({"t":"nan"})");
    EXPECT_TRUE(hasLine(first, "[TAG] T (path=t) changed 3 -> nan")) << first;
    // NaN compares unequal to itself, so the same payload counts as a change again.
    EXPECT_TRUE(hasLine(second, "[TAG] T (path=t) changed nan -> nan")) << second;
    EXPECT_TRUE(std::isnan(data(0).value));
    EXPECT_EQ(data(0).quality, 0);
    EXPECT_EQ(queue(0).size(), 2u);
}

TEST_F(InboundDecodeTest, EmptyPathNeverMatches)
{
    load(session("S", "JSON"), R"(<Tag Name="E" Session="S" JSONPath=""/><Tag Name="V" Session="S" JSONPath="v"/>)");
    // The last payload has an empty key with the value 5, and even that must not satisfy the empty
    // path of E.
    const std::vector<std::string> payloads = { R"({"v":1})", R"({"v":2})", R"({"":5,"v":3})" };
    std::string log;
    for (const std::string& p : payloads)
        log += apply(0, p);
    // Once: the warning of a tag is written at most once per interval.
    EXPECT_EQ(countOf(log, notFound("", "E")), 1u) << log;
    // Three misses leave the same bits as one: 64 | 0x80 is 0xC0.
    EXPECT_EQ(data(0).quality, 64 | 0x80);
    EXPECT_TRUE(queue(0).empty());
    EXPECT_EQ(queue(1).size(), 3u);
    EXPECT_EQ(data(1).value, 3);
}

TEST_F(InboundDecodeTest, BinarySlices)
{
    struct Case {
        std::vector<unsigned char> payload;
        int offset;
        int length;
        bool found;
        double value;
        const char* changeLine;
    };
    // Ten bytes, so a length of 10 just fits and 11 runs one byte past the end.
    const std::vector<unsigned char> ten = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    // Bytes are read least significant first and unsigned: 34 12 is 0x1234, or 4660, and FF FF is
    // 65535. The bytes 00 00 80 3F give the integer 0x3F800000, not the float 1.0. A slice longer
    // than eight bytes counts with its first eight, so length 10 gives 0x0807060504030201. A
    // negative offset, a length below 1 or an end past the payload is a miss.
    const std::vector<Case> cases = {
        { { 0x00, 0x00, 0x34, 0x12 }, 2, 2, true, 4660, "[TAG] B (path=slice) changed 9 -> 4660" },
        { { 0xFF, 0xFF }, 0, 2, true, 65535, "[TAG] B (path=slice) changed 9 -> 65535" },
        { { 0x00, 0x00, 0x80, 0x3F }, 0, 4, true, 1065353216, "[TAG] B (path=slice) changed 9 -> 1.06535e+09" },
        { ten, 0, 10, true, static_cast<double>(0x0807060504030201ULL),
            "[TAG] B (path=slice) changed 9 -> 5.78438e+17" },
        { { 0x00, 0x00 }, 0, 2, true, 0, "[TAG] B (path=slice) changed 9 -> 0" },
        { { 0x01, 0x00, 0x02 }, 2, 1, true, 2, "[TAG] B (path=slice) changed 9 -> 2" },
        { { 0x01, 0x02 }, 1, 2, false, 0, nullptr },
        { { 0x01, 0x02 }, -1, 1, false, 0, nullptr },
        { { 0x01, 0x02 }, 0, 0, false, 0, nullptr },
        { { 0x01, 0x02 }, 0, -1, false, 0, nullptr },
        { {}, 0, 1, false, 0, nullptr },
        { ten, 0, 11, false, 0, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            testing::Message() << "offset " << c.offset << " length " << c.length << " of " << c.payload.size());
        cfgtest::resetDriverGlobals();
        // The path does not help to find the slice; offset and length do. It is set so that the
        // log lines have a name to show.
        load(session("S", "BINARY"),
            "<Tag Name=\"B\" Session=\"S\" JSONPath=\"slice\" Init=\"9\" ByteOffset=\"" + std::to_string(c.offset)
                + "\" Length=\"" + std::to_string(c.length) + "\"/>");
        const ExternTagData was = data(0);
        const int64_t before = mqttGetTime();
        const std::string log = apply(0, bytes(c.payload));
        const int64_t after = mqttGetTime();
        if (c.found) {
            expectFresh(0, c.value, before, after);
            EXPECT_TRUE(hasLine(log, c.changeLine)) << log;
        } else {
            expectNotFound(0, was, 9);
            EXPECT_TRUE(hasLine(log, notFound("slice", "B"))) << log;
            EXPECT_EQ(countOf(log, "[TAG]"), 0u) << log;
        }
    }
}

TEST_F(InboundDecodeTest, OtherPayloadTypesReadTheWholePayloadAsOneNumber)
{
    struct Case {
        const char* payloadType;
        std::string payload;
        bool found;
        double value;
    };
    // The number is read from the front: leading blanks are skipped and trailing text is ignored,
    // so "  -3e2xyz" gives -300. A NUL ends the text, which makes 12 of the third payload and
    // nothing of one that starts with NUL; those literals need explicit lengths to keep the bytes
    // behind it. The type words are case sensitive, so json and Binary land here too.
    const std::vector<Case> cases = {
        { "RAW", "17.5\n", true, 17.5 },
        { "RAW", "  -3e2xyz", true, -300 },
        { "RAW", std::string("12\0 34", 6), true, 12 },
        { "RAW", "0x1A", true, 26 },
        { "RAW", "abc", false, 0 },
        { "RAW", "", false, 0 },
        { "RAW", R"({"t":1})", false, 0 },
        { "RAW", std::string("\0 12", 4), false, 0 },
        { "json", "17.5", true, 17.5 },
        { "Binary", "17.5", true, 17.5 },
        { "", "4", true, 4 },
    };
    // One tag has a path, one has no locator and one has a byte slice. All three must take the
    // same number, since these payload types ignore the locators.
    const std::string tags = R"(<Tag Name="r1" Session="S" JSONPath="t" Init="1"/>)"
                             R"(<Tag Name="r2" Session="S" Init="1"/>)"
                             R"(<Tag Name="r3" Session="S" JSONPath="x" ByteOffset="0" Length="1" Init="1"/>)";
    const char* names[] = { "r1", "r2", "r3" };
    const char* paths[] = { "t", "", "x" };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.payloadType) + " '" + c.payload + "'");
        cfgtest::resetDriverGlobals();
        load(session("S", "RAW"), tags);
        // The type is replaced in the loaded session, so the words are resolved again after the
        // assignment and before the decode.
        g_sessions[0].payloadType = c.payloadType;
        resolveSessionWords(g_sessions[0]);
        const ExternTagData was[] = { data(0), data(1), data(2) };
        const int64_t before = mqttGetTime();
        const std::string log = apply(0, c.payload);
        const int64_t after = mqttGetTime();
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(names[k]);
            if (c.found) {
                expectFresh(k, c.value, before, after);
            } else {
                expectNotFound(k, was[k], 1);
                EXPECT_TRUE(hasLine(log, notFound(paths[k], names[k]))) << log;
            }
        }
        if (!c.found) {
            // Warnings come in table order.
            const std::vector<std::string> lines = cfgtest::logLines(log);
            // The first and the last tag of the table are compared by the position of their
            // warnings in the log.
            EXPECT_LT(cfgtest::lineEndingWith(lines, notFound("t", "r1")),
                cfgtest::lineEndingWith(lines, notFound("x", "r3")));
        }
    }
}

TEST_F(InboundDecodeTest, JsonPayloadIsSearchedPastNulBytes)
{
    load(session("S", "JSON"), R"(<Tag Name="A" Session="S" JSONPath="a"/><Tag Name="B" Session="S" JSONPath="b"/>)");
    // Two objects of 7 bytes with a NUL between them make 15 bytes. Unlike the one-number
    // decoding, the JSON search goes on behind the NUL and finds b.
    const std::string log = apply(0, std::string("{\"a\":1}\0{\"b\":2}", 15));
    EXPECT_EQ(data(0).value, 1);
    EXPECT_EQ(data(1).value, 2);
    EXPECT_EQ(data(1).quality, 0);
    EXPECT_EQ(countOf(log, "not found"), 0u) << log;
}

TEST_F(InboundDecodeTest, OnlyTheSessionsOwnTagsAreTouched)
{
    // The tags of session A sit at 0 and 3 with two foreign ones between them. Tag o names a
    // session that is not configured, so its session index is -1 and no message may reach it.
    load(session("A", "JSON") + session("B", "JSON"),
        R"(<Tag Name="a" Session="A" JSONPath="v" Init="1"/>)"
        R"(<Tag Name="b" Session="B" JSONPath="v" Init="2"/>)"
        R"(<Tag Name="o" Session="Z" JSONPath="v" Init="3"/>)"
        R"(<Tag Name="a2" Session="A" JSONPath="w" Init="4"/>)",
        "<Drv LogLevel=\"2\" DefaultQuality=\"0\"/>");
    ASSERT_EQ(g_mqttTagArr[2].sessionIndex, -1);
    const ExternTagData b = data(1);
    const ExternTagData o = data(2);

    std::string log = apply(0, R"({"v":5,"w":6})");
    EXPECT_EQ(data(0).value, 5);
    EXPECT_EQ(data(3).value, 6);
    // Both foreign tags look for v, which the payload has, so only their session keeps them from
    // taking the 5.
    for (int k : { 1, 2 }) {
        SCOPED_TRACE(k);
        expectSameData(data(k), k == 1 ? b : o);
        EXPECT_TRUE(queue(k).empty());
        EXPECT_EQ(lastValue(k), k == 1 ? 2 : 3);
    }
    EXPECT_EQ(countOf(log, "tag 'b'"), 0u) << log;
    EXPECT_EQ(countOf(log, "[TAG] o"), 0u) << log;

    log = apply(1, R"({"x":1})");
    EXPECT_TRUE(hasLine(log, notFound("v", "b"))) << log;
    // One warning in all: the tags of A would miss in this payload as well, but it was sent to B.
    EXPECT_EQ(countOf(log, "not found"), 1u) << log;
    EXPECT_EQ(data(1).quality, 0x80);
    EXPECT_EQ(data(0).quality, 0);
    EXPECT_EQ(data(2).quality, 0);

    // Marks a and a2 with 0x40, while b keeps just the 0x80 of its own miss.
    markSessionNotTopical(0);
    EXPECT_EQ(data(0).quality, 0x40);
    EXPECT_EQ(data(3).quality, 0x40);
    EXPECT_EQ(data(1).quality, 0x80);
    expectSameData(data(2), o);
    EXPECT_TRUE(queue(2).empty());
}

TEST_F(InboundDecodeTest, NotTopicalKeepsValueTimeAndQueue)
{
    load(session("S", "JSON"),
        R"(<Tag Name="T" Session="S" JSONPath="v"/><Tag Name="U" Session="S" JSONPath="u" Init="8"/>)",
        "<Drv LogLevel=\"2\" DefaultQuality=\"0\"/>");
    apply(0, R"({"v":5})");
    const ExternTagData t = data(0);
    const ExternTagData u = data(1);
    const std::string log = testsupport::captureStderr([] { markSessionNotTopical(0); });
    // Marking a session writes no log line, even at debug level.
    EXPECT_EQ(log, "");
    EXPECT_EQ(data(0).quality, 0x40);
    EXPECT_EQ(data(0).value, 5);
    EXPECT_EQ(data(0).timestamp, t.timestamp);
    EXPECT_EQ(lastValue(0), 5);
    ASSERT_EQ(queue(0).size(), 1u);
    expectSameData(queue(0).front(), t); // the queued copy keeps its quality 0
    // U missed in the message before and carries 0x80, so it now holds 0xC0.
    EXPECT_EQ(data(1).quality, u.quality | 0x40);
    EXPECT_EQ(data(1).value, 8);
    EXPECT_EQ(data(1).timestamp, u.timestamp);
    EXPECT_TRUE(queue(1).empty());
}

TEST_F(InboundDecodeTest, QualityBitsAccumulateUntilTheNextValue)
{
    load(session("S", "JSON"), R"(<Tag Name="T" Session="S" JSONPath="v"/>)",
        "<Drv LogLevel=\"2\" DefaultQuality=\"0\"/>");
    enum Event { Value, Missing, Lost };
    struct Step {
        Event event;
        int quality;
        size_t queued;
    };
    // A miss sets 0x80 and a lost session sets 0x40, each without clearing the other: Lost
    // followed by Missing gives 0xC0. Repeating an event changes nothing more. Only a found value
    // brings the quality back to 0, and only a found value adds to the queue.
    const std::vector<Step> steps = {
        { Value, 0x00, 1 },
        { Lost, 0x40, 1 },
        { Lost, 0x40, 1 },
        { Missing, 0xC0, 1 },
        { Value, 0x00, 2 },
        { Missing, 0x80, 2 },
        { Missing, 0x80, 2 },
        { Lost, 0xC0, 2 },
        { Value, 0x00, 3 },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].event == Value)
            apply(0, R"({"v":1})");
        else if (steps[i].event == Missing)
            apply(0, R"({"w":1})");
        else
            markSessionNotTopical(0);
        EXPECT_EQ(data(0).quality, steps[i].quality);
        EXPECT_EQ(queue(0).size(), steps[i].queued);
    }
}

TEST_F(InboundDecodeTest, TagsWithoutQueuesStillTakeValuesAndBits)
{
    load(session("S", "JSON"), R"(<Tag Name="T" Session="S" JSONPath="v"/><Tag Name="U" Session="S" JSONPath="u"/>)",
        "<Drv LogLevel=\"2\" DefaultQuality=\"0\"/>");
    replaceTagQueues(1); // the second tag has no queue
    apply(0, R"({"v":5,"u":6})");
    // Index 1 lies behind the last queue, so the value must be stored in the tag without touching
    // a queue.
    EXPECT_EQ(data(1).value, 6);
    EXPECT_EQ(data(1).quality, 0);
    EXPECT_EQ(queue(0).size(), 1u);
    apply(0, R"({"v":5})");
    EXPECT_EQ(data(1).quality, 0x80);
    markSessionNotTopical(0);
    EXPECT_EQ(data(1).quality, 0xC0);
    EXPECT_EQ(data(1).value, 6);
    // Neither decoding nor marking has created the second queue.
    EXPECT_EQ(tagQueueCount(), 1);
}

TEST_F(InboundDecodeTest, SessionWithoutTagsLogsNothing)
{
    // T looks for the very key the message carries, but belongs to S. Session E at index 1 has no
    // tags, so there is nothing to store and nothing to warn about.
    load(session("S", "JSON") + session("E", "JSON"), R"(<Tag Name="T" Session="S" JSONPath="v" Init="2"/>)");
    const std::string log = apply(1, R"({"v":5})");
    EXPECT_EQ(log, "");
    EXPECT_EQ(data(0).value, 2);
    EXPECT_TRUE(queue(0).empty());
}

} // namespace
