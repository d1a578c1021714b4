// The outbound payload of a publishing session.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "config/MqttGlobals.h"
#include "config/SessionWords.h"
#include "config/TagValue.h"
#include "payload/SessionPayload.h"

namespace
{

using cfgtest::options;

// One tag to create: its path as the configuration would write it, and its starting value. The
// position in a vector of these becomes the position in the tag table.
struct PathValue {
    const char* path;
    double value;
};

// The tests fill the shared session and tag tables, by hand through sessionWith or from XML
// through loadXml, then compare the exact bytes buildSessionPayload returns for a session index.
class SessionPayloadTest : public cfgtest::ConfigFixture
{
protected:
    // One session of `payloadType` whose tags hold `tags`, in table order.
    int sessionWith(const std::string& payloadType, const std::vector<PathValue>& tags)
    {
        // The returned index ties the tags to their session and is what the test hands to
        // buildSessionPayload, so it is used even where a test has one session.
        const int s = addSession("P", payloadType);
        for (const PathValue& t : tags)
            addTag(s, t.path, t.value);
        return s;
    }
};

TEST_F(SessionPayloadTest, NestedPathsFromALoadedFile)
{
    // The second path starts with "$." and the first does not, yet both values land in the one
    // object "a". The session names no PayloadType and gets the JSON document.
    loadXml(options("<SessionList><Session Name=\"P\" Direction=\"PUB\"/></SessionList>"
                    "<Tags><Tag Session=\"P\" JSONPath=\"a.b\" Init=\"1.5\"/>"
                    "<Tag Session=\"P\" JSONPath=\"$.a.c\" Init=\"2\"/></Tags>"));
    ASSERT_EQ(tagCount(), 2);
    EXPECT_EQ(buildSessionPayload(0), "{\"a\":{\"b\":1.5,\"c\":2}}");
    // The session is edited in place after loading, so resolveSessionWords must run again before
    // the next build. The same two tags then give the first one's bare text, 1.5.
    g_sessions[0].payloadType = "RAW";
    resolveSessionWords(g_sessions[0]);
    EXPECT_EQ(buildSessionPayload(0), "1.5");
}

TEST_F(SessionPayloadTest, KeysInByteOrder)
{
    // Keys are compared as bytes, not as numbers or letters of a language: "B" (0x42) comes before
    // "a" (0x61), and "a10" before "a9" because '1' is less than '9' at the second byte.
    const int s = sessionWith("JSON", { { "b", 1 }, { "B", 2 }, { "a10", 3 }, { "a9", 4 } });
    EXPECT_EQ(buildSessionPayload(s), "{\"B\":2,\"a10\":3,\"a9\":4,\"b\":1}");
}

TEST_F(SessionPayloadTest, NestedKeysInByteOrderAtEveryLevel)
{
    // The sorting applies inside each object too. The numbers give the table order, so the
    // expected text 5, 4, 3, 2, 1 shows that order fully reversed by the keys.
    const int s = sessionWith("JSON", { { "z.y", 1 }, { "z.A", 2 }, { "m", 3 }, { "A.b.c", 4 }, { "A.a", 5 } });
    EXPECT_EQ(buildSessionPayload(s), "{\"A\":{\"a\":5,\"b\":{\"c\":4}},\"m\":3,\"z\":{\"A\":2,\"y\":1}}");
}

TEST_F(SessionPayloadTest, PathsWithoutKeysAreLeftOut)
{
    struct Case {
        std::vector<PathValue> tags;
        const char* payload;
    };
    // A path that is empty once its "$" or "$." is gone names no member, and its tag is skipped
    // without disturbing its neighbours. "$y" shows that the "$" is dropped even without a dot,
    // and "z." that an empty last segment adds no level.
    const std::vector<Case> cases = {
        { {}, "{}" },
        { { { "", 1 }, { "$", 2 }, { "$.", 3 } }, "{}" },
        { { { "", 1 }, { "x", 2 }, { "$", 3 }, { "$.", 4 } }, "{\"x\":2}" },
        { { { "$.x", 1 }, { "$y", 2 }, { "z.", 3 } }, "{\"x\":1,\"y\":2,\"z\":3}" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Each row adds its session and tags to the same global tables, so they are emptied first
        // and the row starts from a known state.
        cfgtest::resetDriverGlobals();
        EXPECT_EQ(buildSessionPayload(sessionWith("JSON", c.tags)), c.payload);
    }
}

TEST_F(SessionPayloadTest, OnlyRawIsRaw)
{
    struct Case {
        const char* payloadType;
        const char* payload;
    };
    // The word is matched exactly: lower case or a trailing blank already makes it something other
    // than RAW, and unknown or empty words fall back to the JSON document.
    const Case cases[] = {
        { "RAW", "1.5" },
        { "JSON", "{\"a\":1.5,\"b\":2}" },
        { "BINARY", "{\"a\":1.5,\"b\":2}" }, // no binary form on the outbound side
        { "raw", "{\"a\":1.5,\"b\":2}" },
        { "RAW ", "{\"a\":1.5,\"b\":2}" },
        { "XML", "{\"a\":1.5,\"b\":2}" },
        { "", "{\"a\":1.5,\"b\":2}" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadType);
        cfgtest::resetDriverGlobals();
        // Two tags make the outcomes easy to tell apart: RAW takes one value, 1.5, while the
        // document has to show both.
        EXPECT_EQ(buildSessionPayload(sessionWith(c.payloadType, { { "a", 1.5 }, { "b", 2 } })), c.payload);
    }
}

TEST_F(SessionPayloadTest, RawTakesTheSessionsFirstTagInTableOrder)
{
    // The tags of the two sessions are interleaved with an unbound one (session -1), so "first"
    // has to mean first of that session. The raw session owns records 2, 3 and 5 and sends record
    // 2; the other owns 0 and 4 and sends record 0.
    const int other = addSession("other", "RAW");
    const int raw = addSession("raw", "RAW");
    addTag(other, "a", 9);
    addTag(-1, "a", 8);
    addTag(raw, "", 3); // the path plays no part in a RAW payload
    addTag(raw, "b", 4);
    addTag(other, "c", 7);
    addTag(raw, "c", 5);
    EXPECT_EQ(buildSessionPayload(raw), "3");
    EXPECT_EQ(buildSessionPayload(other), "9");
    // Record 2 is the raw session's first tag. Storing to it changes the next payload, so the
    // value is read when the payload is built.
    storeTagValue(g_mqttTagArr[2], 42.25);
    EXPECT_EQ(buildSessionPayload(raw), "42.25");
}

TEST_F(SessionPayloadTest, RawWithoutTagsIsEmpty)
{
    // The table does hold tags, but none of them is the raw session's. The result is then an empty
    // string, unlike the "{}" of a JSON session without tags.
    const int other = addSession("other");
    const int raw = addSession("raw", "RAW");
    addTag(other, "a", 1);
    addTag(-1, "b", 2);
    EXPECT_EQ(buildSessionPayload(raw), "");
}

TEST_F(SessionPayloadTest, OnlyTheSessionsTagsWithinTheCount)
{
    const int a = addSession("A");
    const int b = addSession("B");
    // These calls fill records 0 to 3: b owns 0 and 3, a owns 1, and record 2 belongs to no
    // session.
    addTag(b, "fromB", 1);
    addTag(a, "fromA", 2);
    addTag(-1, "unbound", 3);
    addTag(b, "alsoB", 4);
    // A record past the count belongs to no load.
    g_mqttTagArr[4].sessionIndex = a;
    // Record 4 is written directly, without raising the count, and now looks like a tag of session
    // a. The count alone keeps "stale" out of the payload.
    std::snprintf(g_mqttTagArr[4].jsonPath, sizeof g_mqttTagArr[4].jsonPath, "stale");
    EXPECT_EQ(buildSessionPayload(a), "{\"fromA\":2}");
    EXPECT_EQ(buildSessionPayload(b), "{\"alsoB\":4,\"fromB\":1}");

    g_sessions[a].payloadType = "RAW";
    resolveSessionWords(g_sessions[a]);
    // A count of 1 leaves record 0, which is b's. Session a's tag sits at record 1, now past the
    // end, so its RAW payload has no value to take.
    g_mqttTagCount.store(1);
    EXPECT_EQ(buildSessionPayload(a), "");
}

TEST_F(SessionPayloadTest, SamePathAndPrefixPaths)
{
    struct Case {
        std::vector<PathValue> tags;
        const char* payload;
    };
    // A path that another path passes through has to be an object and cannot also hold a number.
    // In the last row "a.b" gives up its 2 to hold "c", while "a.d" still joins "a" as a sibling.
    const std::vector<Case> cases = {
        { { { "a", 1 }, { "a", 2 } }, "{\"a\":2}" }, // the later tag wins
        { { { "$.a", 1 }, { "a", 2 }, { "$a", 3 } }, "{\"a\":3}" }, // one path written three ways
        { { { "a", 1 }, { "a.b", 2 } }, "{\"a\":{\"b\":2}}" }, // the shorter path's value is lost
        { { { "a.b", 2 }, { "a", 1 } }, "{\"a\":{\"b\":2}}" }, // whatever the order
        { { { "a.b.c", 1 }, { "a.b", 2 }, { "a.d", 3 } }, "{\"a\":{\"b\":{\"c\":1},\"d\":3}}" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        cfgtest::resetDriverGlobals();
        EXPECT_EQ(buildSessionPayload(sessionWith("JSON", c.tags)), c.payload);
    }
}

TEST_F(SessionPayloadTest, NumberText)
{
    struct Case {
        double value;
        const char* text;
    };
    // These are the rules of "%.6g": six significant digits, trailing zeros dropped, and exponent
    // form once the rounded exponent is below -4 or at least 6. So 0.0001 stays plain and 0.00001
    // becomes 1e-05; 999999.7 rounds up to seven digits and becomes 1e+06, while 123456.7 rounds
    // to 123457. Negative zero keeps its sign.
    const Case cases[] = {
        { 1.5, "1.5" },
        { 2, "2" },
        { 0, "0" },
        { -0.0, "-0" },
        { -2.5, "-2.5" },
        { 1234567, "1.23457e+06" },
        { 999999.7, "1e+06" },
        { 123456.7, "123457" },
        { 100000, "100000" },
        { 1e6, "1e+06" },
        { 0.0001, "0.0001" },
        { 0.00001, "1e-05" },
        { 0.000123456789, "0.000123457" },
        { 1.0 / 3.0, "0.333333" },
        { -1e-300, "-1e-300" },
        { std::numeric_limits<double>::max(), "1.79769e+308" },
        { std::numeric_limits<double>::denorm_min(), "4.94066e-324" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cfgtest::resetDriverGlobals();
        const int json = sessionWith("JSON", { { "v", c.value } });
        EXPECT_EQ(buildSessionPayload(json), std::string("{\"v\":") + c.text + "}");
        // The same session and tag are switched to RAW, so both forms are checked against one
        // expected text for the number.
        g_sessions[json].payloadType = "RAW";
        resolveSessionWords(g_sessions[json]);
        EXPECT_EQ(buildSessionPayload(json), c.text);
    }
}

// JSON has no literal for them: the document says null, RAW text stays "%.6g".
TEST_F(SessionPayloadTest, NonFiniteNumbers)
{
    struct Case {
        double value;
        const char* raw;
    };
    const Case cases[] = {
        { std::numeric_limits<double>::quiet_NaN(), "nan" },
        { std::numeric_limits<double>::infinity(), "inf" },
        { -std::numeric_limits<double>::infinity(), "-inf" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        cfgtest::resetDriverGlobals();
        // The non-finite value sits one level down beside a finite one, which shows that null
        // replaces just that number and the rest of the document stays intact.
        const int json = sessionWith("JSON", { { "a.v", c.value }, { "w", 1 } });
        EXPECT_EQ(buildSessionPayload(json), "{\"a\":{\"v\":null},\"w\":1}");
        g_sessions[json].payloadType = "RAW";
        resolveSessionWords(g_sessions[json]);
        // RAW text keeps the sign of an infinity, which the null in the document cannot express.
        EXPECT_EQ(buildSessionPayload(json), c.raw);
    }
}

TEST_F(SessionPayloadTest, KeysAreEscaped)
{
    struct Case {
        const char* path;
        const char* payload;
    };
    const Case cases[] = {
        { "a\"b", "{\"a\\\"b\":1}" },
        { "back\\slash", "{\"back\\\\slash\":1}" },
        { "q\".y", "{\"q\\\"\":{\"y\":1}}" },
        { "tab\there", "{\"tab\\there\":1}" },
        { "\x01", "{\"\\u0001\":1}" },
        { "caf\xC3\xA9", "{\"caf\xC3\xA9\":1}" }, // non-ASCII bytes pass as they are
        { "a b/c", "{\"a b/c\":1}" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cfgtest::resetDriverGlobals();
        EXPECT_EQ(buildSessionPayload(sessionWith("JSON", { { c.path, 1 } })), c.payload);
    }
}

TEST_F(SessionPayloadTest, QuotedKeyFromALoadedFile)
{
    // Two escapings meet here: the XML parser turns &quot; into a plain quote while loading, and
    // the payload writer then puts a backslash before it.
    loadXml(options("<SessionList><Session Name=\"P\" Direction=\"PUB\"/></SessionList>"
                    "<Tags><Tag Session=\"P\" JSONPath=\"$.say &quot;hi&quot;\" Init=\"3\"/></Tags>"));
    EXPECT_EQ(buildSessionPayload(0), "{\"say \\\"hi\\\"\":3}");
}

TEST_F(SessionPayloadTest, CurrentValuesAndNothingChanged)
{
    loadXml(options(
        "<SessionList><Session Name=\"P\" Direction=\"PUB\"/></SessionList>"
        "<Tags><Tag Session=\"P\" JSONPath=\"x\" Init=\"1\"/><Tag Session=\"P\" JSONPath=\"y\" Init=\"2\"/></Tags>"));
    // Tag 1 now differs from its Init value of 2, so the checks below can tell the current value
    // from the initial and last values.
    storeFreshTagData(g_mqttTagArr[1], 6.5, 1234);
    const ExternTagData before0 = loadTagData(g_mqttTagArr[0]);
    EXPECT_EQ(buildSessionPayload(0), "{\"x\":1,\"y\":6.5}");
    // Building neither publishes nor records anything.
    EXPECT_EQ(loadLastValue(g_mqttTagArr[0]), 1.0);
    // The payload carried 6.5, yet the last value is still 2. A build that updated it would make
    // the new value look as if it had already been handled.
    EXPECT_EQ(loadLastValue(g_mqttTagArr[1]), 2.0);
    EXPECT_EQ(g_mqttTagArr[1].initValue, 2.0);
    const ExternTagData after0 = loadTagData(g_mqttTagArr[0]);
    EXPECT_EQ(after0.value, before0.value);
    EXPECT_EQ(after0.quality, before0.quality);
    EXPECT_EQ(after0.timestamp, before0.timestamp);
    // Quality and timestamp are still those of the fresh store after the build has read the tag.
    EXPECT_EQ(loadTagQuality(g_mqttTagArr[1]), 0);
    EXPECT_EQ(loadTagTimestamp(g_mqttTagArr[1]), 1234);
    // Counting a publish is left to the caller, so a payload may be built without the session's
    // statistics moving.
    EXPECT_EQ(g_sessions[0].publishCount.load(), 0u);
    EXPECT_EQ(g_sessions[0].lastPublishMs, 0);
}

TEST_F(SessionPayloadTest, ManyTagsInOneDocument)
{
    const int s = addSession("P");
    // The tags go in from k9 down to k0, the reverse of the expected key order. Halves are exact
    // in binary, so the texts are short, such as 3.5 for k7.
    for (int i = 9; i >= 0; --i)
        addTag(s, "g.k" + std::to_string(i), i * 0.5);
    EXPECT_EQ(buildSessionPayload(s),
        "{\"g\":{\"k0\":0,\"k1\":0.5,\"k2\":1,\"k3\":1.5,\"k4\":2,\"k5\":2.5,\"k6\":3,\"k7\":3.5,"
        "\"k8\":4,\"k9\":4.5}}");
}

} // namespace

namespace
{

// Precision sets the significant digits of every published number; without
// it (or with a value outside 1..17) the numbers stay "%.6g". Each row loads
// a JSON and a RAW session with the same settings and one tag each.
TEST_F(SessionPayloadTest, PrecisionSetsTheSignificantDigits)
{
    // The first two fields are attribute text pasted into the Defaults and Session elements; an
    // empty one leaves the attribute out. The init field is the text of the tag's Init attribute.
    struct Case {
        const char* defaults;
        const char* session;
        const char* init;
        const char* json;
        const char* raw;
    };
    // Nine digits are enough to write 123456789 without an exponent, and thirteen for
    // 1734771234567. Seventeen digits show the double itself, so 0.1 ends in ...01. With one digit
    // 2.5 is an exact tie and gives 2, the even neighbour. A session's own setting beats the
    // default: 7 digits, not 10, give 1.234568e+08.
    const Case cases[] = {
        { "", "", "123456789", "{\"v\":1.23457e+08}", "1.23457e+08" },
        { "", "Precision=\"6\"", "123456789", "{\"v\":1.23457e+08}", "1.23457e+08" },
        { "", "Precision=\"9\"", "123456789", "{\"v\":123456789}", "123456789" },
        { "", "Precision=\"13\"", "1734771234567", "{\"v\":1734771234567}", "1734771234567" },
        { "", "Precision=\"17\"", "0.1", "{\"v\":0.10000000000000001}", "0.10000000000000001" },
        { "", "Precision=\"17\"", "0.333333333333333314829616256247", "{\"v\":0.33333333333333331}",
            "0.33333333333333331" },
        { "", "Precision=\"17\"", "-2.5e-300", "{\"v\":-2.5e-300}", "-2.5e-300" },
        { "", "Precision=\"1\"", "2.5", "{\"v\":2}", "2" },
        { "", "Precision=\"17\"", "nan", "{\"v\":null}", "nan" },
        { "Precision=\"10\"", "", "123456789", "{\"v\":123456789}", "123456789" },
        { "Precision=\"10\"", "Precision=\"7\"", "123456789", "{\"v\":1.234568e+08}", "1.234568e+08" },
        // Outside 1..17 the driver keeps the default.
        { "", "Precision=\"0\"", "123456789", "{\"v\":1.23457e+08}", "1.23457e+08" },
        { "", "Precision=\"18\"", "123456789", "{\"v\":1.23457e+08}", "1.23457e+08" },
        { "Precision=\"40\"", "", "123456789", "{\"v\":1.23457e+08}", "1.23457e+08" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.defaults) + " | " + c.session + " | " + c.init);
        cfgtest::resetDriverGlobals();
        // A row without defaults gets no Defaults element at all, rather than an empty one.
        const std::string defaults = *c.defaults ? std::string("<Defaults ") + c.defaults + "/>" : "";
        // Session "j" is loaded as index 0 and "r" as index 1, which the two builds below rely on.
        // The RAW session's tag has no JSONPath because its payload does not use one.
        loadXml(options(defaults + "<SessionList><Session Name=\"j\" Direction=\"PUB\" " + c.session
            + "/><Session Name=\"r\" Direction=\"PUB\" PayloadType=\"RAW\" " + c.session
            + "/></SessionList><Tags><Tag Session=\"j\" JSONPath=\"v\" Init=\"" + c.init
            + "\"/><Tag Session=\"r\" Init=\"" + c.init + "\"/></Tags>"));
        ASSERT_EQ(tagCount(), 2);
        EXPECT_EQ(buildSessionPayload(0), c.json);
        EXPECT_EQ(buildSessionPayload(1), c.raw);
    }
}

} // namespace
