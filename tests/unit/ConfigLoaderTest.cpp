// Loading the XML configuration file into the global tables.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ConfigFixture.h"
#include "config/Clock.h"
#include "config/DriverXmlLoader.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"

namespace
{

using cfgtest::expectLogSequence;
using cfgtest::hasLine;
using cfgtest::lineEndingWith;
using cfgtest::logLines;
using cfgtest::options;
using testsupport::countOf;

// The scalar globals as the library left them at load, read during static
// initialisation (they are constant-initialised, so any order works), before
// any test or fixture could touch them.
struct PristineScalars {
    // The initialiser of kPristine is positional, so a field added or moved here needs the same
    // change there; most fields are int and a swap would still compile.
    int defaultQuality;
    int logLevel;
    int loggingEnable;
    int brokers;
    int sessions;
    int tags;
    bool running;
};
// Counters and the running flag are atomics in the library, so load() copies their values out into
// plain fields. Later loads change the globals but not this copy, which lets GlobalsAtLibraryLoad
// run after other tests and still see the starting values.
const PristineScalars kPristine = { g_DefaultQuality, g_logLevel, g_loggingEnable, g_brokerCount.load(),
    g_sessionCount.load(), g_mqttTagCount.load(), MQTTdrvrunning.load() };

using Attrs = std::vector<std::pair<std::string, std::string>>;
using Fields = std::map<std::string, std::string>;

// Values are written as given: callers pass XML-safe text (entities included).
std::string element(const std::string& name, const Attrs& attrs)
{
    // Attributes come out in the order given and the element is always self-closing:
    // element("Tag", { { "Name", "T" } }) gives <Tag Name="T"/>. An element with children has to
    // be built with wrapIn instead.
    std::string xml = "<" + name;
    for (const auto& [attr, value] : attrs)
        xml += " " + attr + "=\"" + value + "\"";
    return xml + "/>";
}

// The items are finished XML and are pasted in as they are, so calls can be nested. The outer
// element gets no attributes, which one test uses to build a nameless Tag that contains another
// Tag.
std::string wrapIn(const std::string& list, const std::string& items)
{
    return "<" + list + ">" + items + "</" + list + ">";
}

// Seventeen significant digits are enough to tell any two doubles apart, while short values stay
// short: 2.5 becomes "2.5" and 0 becomes "0". The texts can therefore be compared with the tables
// below, which std::to_string would break by giving "0.000000".
std::string num(double v)
{
    // The longest finite result, such as -1.7976931348623157e+308, takes 24 characters plus the
    // terminator, so the buffer cannot be outgrown.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Every field of a record, keyed by the attribute that fills it.
Fields defaultsFields(const MqttDefaults& d)
{
    using std::to_string;
    // Tests compare the whole map with an expected one, so a value that lands in the wrong field
    // shows up as two differences. A key present here but not in kInitialDefaults, or the reverse,
    // makes every such comparison fail, so both must be extended together.
    return { { "QoS", to_string(d.qos) }, { "Retain", to_string(d.retain) },
        { "CleanSession", to_string(d.cleanSession) }, { "SessionExpiryInterval", to_string(d.sessionExpiryInterval) },
        { "KeepAlive", to_string(d.keepAlive) }, { "ReconnectInterval", to_string(d.reconnectInterval) },
        { "OfflineBuffer", to_string(d.offlineBuffer) }, { "MaxQueueSize", to_string(d.maxQueueSize) },
        { "OrderedDelivery", to_string(d.orderedDelivery) }, { "PayloadType", d.payloadType },
        { "PublishMode", to_string(d.publishMode) }, { "PublishInterval", to_string(d.publishInterval) } };
}

// The keys have to match kBrokerDefaults exactly, because map equality compares keys as well as
// values.
Fields brokerFields(const MqttBrokerInfo& b)
{
    using std::to_string;
    return { { "Name", b.name }, { "Role", b.role }, { "FailoverOf", b.failoverOf }, { "Host", b.host },
        { "Port", to_string(b.port) }, { "WsPort", to_string(b.wsPort) }, { "WsPath", b.wsPath },
        { "TLSEnable", to_string(b.tlsEnable) }, { "CaCert", b.caCert }, { "ClientCert", b.clientCert },
        { "ClientKey", b.clientKey }, { "KeepAlive", to_string(b.keepAlive) },
        { "ReconnectInterval", to_string(b.reconnectInterval) }, { "Enable", to_string(b.enable) } };
}

// Holds just the fields that an attribute fills. The run-time ones (index, brokerIndex, client,
// connected, lastPublishMs and the counters) are left out, and SessionRunTimeFieldsAreReset and
// DefaultConstructedRecords check them directly.
Fields sessionFields(const MqttSessionInfo& s)
{
    using std::to_string;
    return { { "Name", s.name }, { "Topic", s.topic }, { "Direction", s.direction }, { "Broker", s.broker },
        { "ClientId", s.clientId }, { "Username", s.username }, { "Password", s.password }, { "QoS", to_string(s.qos) },
        { "Retain", to_string(s.retain) }, { "PayloadType", s.payloadType },
        { "CleanSession", to_string(s.cleanSession) }, { "SessionExpiryInterval", to_string(s.sessionExpiryInterval) },
        { "LastWillTopic", s.lastWillTopic }, { "LastWillPayload", s.lastWillPayload },
        { "LastWillQos", to_string(s.lastWillQos) }, { "LastWillRetain", to_string(s.lastWillRetain) },
        { "OfflineBuffer", to_string(s.offlineBuffer) }, { "MaxQueueSize", to_string(s.maxQueueSize) },
        { "OrderedDelivery", to_string(s.orderedDelivery) }, { "TLSEnable", to_string(s.tlsEnable) },
        { "CaCert", s.caCert }, { "ClientCert", s.clientCert }, { "ClientKey", s.clientKey },
        { "Enable", to_string(s.enable) }, { "PublishMode", to_string(s.publishMode) },
        { "PublishInterval", to_string(s.publishInterval) } };
}

// Name, jsonPath and session are fixed character arrays, so what appears here is the text up to
// the first terminator, after any cutting. The session binding and the live value are not
// included; tests read sessionIndex and loadTagValue for those.
Fields tagFields(const MqttTagInfo& t)
{
    using std::to_string;
    return { { "Name", t.name }, { "JSONPath", t.jsonPath }, { "Session", t.session },
        { "ByteOffset", to_string(t.byteOffset) }, { "Length", to_string(t.length) }, { "Type", to_string(t.type) },
        { "Init", num(t.initValue) } };
}

// Besides serving as the expected result, this table drives loops that give each attribute its own
// value. PayloadType is the one text among integers, which is why those loops single it out.
const Fields kInitialDefaults
    = { { "QoS", "1" }, { "Retain", "0" }, { "CleanSession", "1" }, { "SessionExpiryInterval", "60" },
          { "KeepAlive", "60" }, { "ReconnectInterval", "5" }, { "OfflineBuffer", "1" }, { "MaxQueueSize", "1000" },
          { "OrderedDelivery", "1" }, { "PayloadType", "JSON" }, { "PublishMode", "1" }, { "PublishInterval", "5" } };

// What a Broker element without attributes turns into while the global defaults are at their
// initial values. KeepAlive and ReconnectInterval really come from g_defaults, so a comparison
// with this table needs those two unchanged or overridden in a copy.
const Fields kBrokerDefaults = { { "Name", "" }, { "Role", "PRIMARY" }, { "FailoverOf", "" }, { "Host", "" },
    { "Port", "1883" }, { "WsPort", "0" }, { "WsPath", "" }, { "TLSEnable", "0" }, { "CaCert", "" },
    { "ClientCert", "" }, { "ClientKey", "" }, { "KeepAlive", "60" }, { "ReconnectInterval", "5" }, { "Enable", "1" } };

// Fields that share a name with a Defaults attribute follow g_defaults, the rest are fixed.
// TLSEnable starts at -1 here but at 0 for a broker, and this is the value that makes
// isIntegerField accept a leading minus sign.
const Fields kSessionDefaults = { { "Name", "" }, { "Topic", "" }, { "Direction", "SUB" }, { "Broker", "" },
    { "ClientId", "" }, { "Username", "" }, { "Password", "" }, { "QoS", "1" }, { "Retain", "0" },
    { "PayloadType", "JSON" }, { "CleanSession", "1" }, { "SessionExpiryInterval", "60" }, { "LastWillTopic", "" },
    { "LastWillPayload", "" }, { "LastWillQos", "0" }, { "LastWillRetain", "0" }, { "OfflineBuffer", "1" },
    { "MaxQueueSize", "1000" }, { "OrderedDelivery", "1" }, { "TLSEnable", "-1" }, { "CaCert", "" },
    { "ClientCert", "" }, { "ClientKey", "" }, { "Enable", "1" }, { "PublishMode", "1" }, { "PublishInterval", "5" } };

// Type is the only field whose default is not empty or zero, so it shows that defaults are applied
// after the record has been zero-filled.
const Fields kTagDefaults = { { "Name", "" }, { "JSONPath", "" }, { "Session", "" }, { "ByteOffset", "0" },
    { "Length", "0" }, { "Type", "1" }, { "Init", "0" } };

// Tells numbers from texts by the first character of the default: "1883" and "-1" count as
// integers, "PRIMARY" and "" do not. A text attribute whose default began with a digit would be
// misjudged, and Init counts as an integer although it is a double.
bool isIntegerField(const Fields& defaults, const std::string& attr)
{
    // An attribute missing from the table makes at() throw, which fails the test instead of
    // quietly treating the name as text.
    const std::string& d = defaults.at(attr);
    // The cast is needed because std::isdigit is undefined for negative char values other than
    // EOF.
    return !d.empty() && (std::isdigit(static_cast<unsigned char>(d[0])) || d[0] == '-');
}

// A value for each attribute that no default has, valid where a range applies.
std::string distinctValue(const std::string& attr, const Fields& defaults, int salt)
{
    // A session keeps only 0, 1 and 2 and turns other modes into 1. A value such as 4005 would
    // come back as 1, which is also the default, and the test could not tell that the attribute
    // had been read.
    if (attr == "PublishMode")
        return "2";
    // Has to come before the integer check, which would also accept Init. The fraction shows that
    // the value is kept as a double and not cut to a whole number.
    if (attr == "Init")
        return "2.5";
    // Callers raise the salt for each attribute, so no two integer fields of a record share a
    // value. For brokers, taken in map order, KeepAlive is seventh and gets 4007 while Port is
    // ninth and gets 4009.
    if (isIntegerField(defaults, attr))
        return std::to_string(4000 + salt);
    // The attribute name is part of the value, so "v-Host" found in the wrong field tells at once
    // where it came from.
    return "v-" + attr;
}

// The helpers put the items into a single list and leave the other sections out, so such loads
// also log the missing ones. Each returns what loadXml returns, the log of that load.
class ConfigLoaderTest : public cfgtest::ConfigFixture
{
protected:
    std::string loadBrokers(const std::string& items) { return loadXml(options(wrapIn("BrokerList", items))); }
    std::string loadSessions(const std::string& items) { return loadXml(options(wrapIn("SessionList", items))); }
    std::string loadTags(const std::string& items) { return loadXml(options(wrapIn("Tags", items))); }
};

// ---------------------------------------------------------------------------
// Initial state and record defaults

TEST(ConfigInitialState, GlobalsAtLibraryLoad)
{
    // Of these globals this is the one that does not start at zero or false. The same 64 is the
    // quality given to tags when the file has no Drv element.
    EXPECT_EQ(kPristine.defaultQuality, 64);
    EXPECT_EQ(kPristine.logLevel, 0);
    EXPECT_EQ(kPristine.loggingEnable, 0);
    EXPECT_EQ(kPristine.brokers, 0);
    EXPECT_EQ(kPristine.sessions, 0);
    EXPECT_EQ(kPristine.tags, 0);
    EXPECT_FALSE(kPristine.running);
}

TEST(ConfigInitialState, DefaultConstructedRecords)
{
    // Without any loader involved, the members' own initialisers already have to agree with the
    // initial defaults.
    EXPECT_EQ(defaultsFields(MqttDefaults {}), kInitialDefaults);

    Fields broker = kBrokerDefaults;
    broker["Role"] = ""; // the record starts empty; "PRIMARY" is the attribute's default
    EXPECT_EQ(brokerFields(MqttBrokerInfo {}), broker);

    const MqttSessionInfo s;
    Fields session = kSessionDefaults;
    session["Direction"] = ""; // likewise "SUB" comes from the loader
    EXPECT_EQ(sessionFields(s), session);
    // Zero is a usable array position, so -1 is what marks a session as having no slot and no
    // broker yet.
    EXPECT_EQ(s.index, -1);
    EXPECT_EQ(s.brokerIndex, -1);
    EXPECT_EQ(s.client.load(), nullptr);
    EXPECT_FALSE(s.connected.load());
    EXPECT_EQ(s.lastPublishMs, 0);
    EXPECT_EQ(s.publishCount.load(), 0u);
    EXPECT_EQ(s.subscribeCount.load(), 0u);
    EXPECT_EQ(s.receiveCount.load(), 0u);
    EXPECT_EQ(s.lostCount.load(), 0u);
}

// The call only empties the tables by count. Names from the earlier load remain in the arrays, so
// readers have to stop at the counts and not look at the contents to find the end.
TEST_F(ConfigLoaderTest, ReInitClearsOnlyTheCounts)
{
    loadXml(options(wrapIn("BrokerList", element("Broker", { { "Name", "B" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "S" }, { "Broker", "B" } }))
        + wrapIn("Tags", element("Tag", { { "Name", "T" }, { "Session", "S" } }))));
    // Without a load that worked, the zero counts below would prove nothing.
    ASSERT_EQ(brokerCount(), 1);
    Re_init_all_globle_variable();
    EXPECT_EQ(brokerCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 0);
    EXPECT_EQ(g_brokers[0].name, "B");
    EXPECT_EQ(g_sessions[0].name, "S");
    EXPECT_STREQ(g_mqttTagArr[0].name, "T");
}

// ---------------------------------------------------------------------------
// Defaults

TEST_F(ConfigLoaderTest, WithoutDefaultsElementInitialDefaultsApply)
{
    // Elements without attributes still produce a record each, since nothing, not even Name, is
    // required.
    loadXml(options(wrapIn("BrokerList", "<Broker/>") + wrapIn("SessionList", "<Session/>")));
    EXPECT_EQ(defaultsFields(g_defaults), kInitialDefaults);
    EXPECT_EQ(brokerFields(g_brokers[0]), kBrokerDefaults);
    EXPECT_EQ(sessionFields(g_sessions[0]), kSessionDefaults);
}

TEST_F(ConfigLoaderTest, EachDefaultsAttributeSetsOnlyItsField)
{
    int salt = 0;
    for (const auto& [attr, initial] : kInitialDefaults) {
        SCOPED_TRACE(attr);
        // Defaults carry over from one load to the next, so without this reset the attributes
        // tried earlier in the loop would still hold their 70x values and the comparison would
        // fail.
        cfgtest::resetDriverGlobals();
        // Integers get 701, 702 and so on, each different from its initial value. PublishMode gets
        // 707, far outside the valid modes, and is still expected back as 707 because Defaults are
        // stored without correction.
        const std::string value = attr == "PayloadType" ? "XML" : std::to_string(700 + ++salt);
        loadXml(options(element("Defaults", { { attr, value } })));
        Fields expected = kInitialDefaults;
        expected[attr] = value;
        EXPECT_EQ(defaultsFields(g_defaults), expected);
    }
}

TEST_F(ConfigLoaderTest, DefaultsFeedBrokersAndSessions)
{
    // Each value differs from the initial default, and PublishMode is a valid 2, so a session
    // takes it over without correction.
    const Attrs defaults = { { "QoS", "2" }, { "Retain", "1" }, { "CleanSession", "0" },
        { "SessionExpiryInterval", "61" }, { "KeepAlive", "62" }, { "ReconnectInterval", "63" },
        { "OfflineBuffer", "64" }, { "MaxQueueSize", "65" }, { "OrderedDelivery", "66" }, { "PayloadType", "BINARY" },
        { "PublishMode", "2" }, { "PublishInterval", "67" } };
    loadXml(options(
        element("Defaults", defaults) + wrapIn("BrokerList", "<Broker/>") + wrapIn("SessionList", "<Session/>")));

    // KeepAlive and ReconnectInterval are the two Defaults attributes that reach a broker; its
    // other fields stay at the fixed values.
    Fields broker = kBrokerDefaults;
    broker["KeepAlive"] = "62";
    broker["ReconnectInterval"] = "63";
    EXPECT_EQ(brokerFields(g_brokers[0]), broker);

    Fields session = kSessionDefaults;
    // The two broker settings must be skipped: sessions have no such fields, and assigning them
    // would add keys that sessionFields never returns.
    for (const auto& [attr, value] : defaults)
        if (attr != "KeepAlive" && attr != "ReconnectInterval")
            session[attr] = value;
    EXPECT_EQ(sessionFields(g_sessions[0]), session);
}

TEST_F(ConfigLoaderTest, DefaultsAreStoredUncorrectedButSessionsAreCorrected)
{
    loadXml(options(element("Defaults", { { "PublishMode", "9" }, { "PublishInterval", "0" } })
        + wrapIn("SessionList", "<Session/>")));
    // The global record keeps 9 and 0 as written, while the session made from it gets 1 and 5. The
    // fallbacks are fixed numbers and not the defaults, since those are the very values being
    // refused here.
    EXPECT_EQ(g_defaults.publishMode, 9);
    EXPECT_EQ(g_defaults.publishInterval, 0);
    EXPECT_EQ(g_sessions[0].publishMode, 1);
    EXPECT_EQ(g_sessions[0].publishInterval, 5);
}

TEST_F(ConfigLoaderTest, EmptyDefaultsAttributesKeepCurrentValues)
{
    loadXml(options(element("Defaults", { { "QoS", "2" }, { "PayloadType", "RAW" } })));
    // This load must follow one that set values: QoS has to stay at the earlier 2, not drop back
    // to the initial 1, while PayloadType loses "RAW". KeepAlive was never set, so 60 is its
    // initial value.
    loadXml(options(element("Defaults", { { "QoS", "" }, { "PayloadType", "" }, { "KeepAlive", "" } })));
    EXPECT_EQ(g_defaults.qos, 2); // empty integer: the current value
    EXPECT_EQ(g_defaults.keepAlive, 60); // empty integer: the current value
    EXPECT_EQ(g_defaults.payloadType, ""); // empty text: taken verbatim
}

TEST_F(ConfigLoaderTest, DefaultsAfterBrokerListStillApply)
{
    // Defaults stands last in the file, yet the records above it must use it. The loader therefore
    // has to read it before it fills any broker or session, whatever the order of the elements.
    loadXml(options(wrapIn("BrokerList", "<Broker/>") + wrapIn("SessionList", "<Session/>")
        + element("Defaults", { { "KeepAlive", "17" }, { "QoS", "0" } })));
    EXPECT_EQ(g_brokers[0].keepAlive, 17);
    EXPECT_EQ(g_sessions[0].qos, 0);
}

TEST_F(ConfigLoaderTest, SecondLoadWithoutDefaultsKeepsTheFirstLoadsDefaults)
{
    loadXml(options(element("Defaults", { { "QoS", "2" }, { "KeepAlive", "33" }, { "PayloadType", "RAW" } })
        + wrapIn("BrokerList", "<Broker/>") + wrapIn("SessionList", "<Session/>")));
    loadXml(options(wrapIn("BrokerList", element("Broker", { { "Name", "second" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "second" } }))));
    // Record 0 exists after the first load too. Checking the name proves that the second load
    // wrote it, so the values below were applied afresh and are not leftovers.
    ASSERT_EQ(g_brokers[0].name, "second");
    ASSERT_EQ(g_sessions[0].name, "second");
    EXPECT_EQ(g_brokers[0].keepAlive, 33);
    EXPECT_EQ(g_sessions[0].qos, 2);
    EXPECT_EQ(g_sessions[0].payloadType, "RAW");
}

TEST_F(ConfigLoaderTest, PartialDefaultsKeepTheOtherFieldsOfAnEarlierLoad)
{
    loadXml(options(element("Defaults", { { "QoS", "2" }, { "Retain", "1" } })));
    // Naming one attribute must change that field alone; QoS, absent here, keeps the 2 of the load
    // before instead of returning to 1.
    loadXml(options(element("Defaults", { { "Retain", "0" } })));
    EXPECT_EQ(g_defaults.qos, 2);
    EXPECT_EQ(g_defaults.retain, 0);
}

// Every field's default is its value when the load begins, for an absent
// attribute and for an empty integer attribute alike.
TEST_F(ConfigLoaderTest, EveryDefaultsFieldCarriesOverFromAnEarlierLoad)
{
    // Three loads follow: one sets every field, one has no attributes and one has only empty
    // integers. The last two must leave the record exactly as the first made it.
    Attrs first, empty;
    Fields expected;
    int salt = 0;
    for (const auto& [attr, initial] : kInitialDefaults) {
        const std::string value = attr == "PayloadType" ? "BINARY" : std::to_string(800 + ++salt);
        first.emplace_back(attr, value);
        expected[attr] = value;
        // An empty text is taken literally and would replace "BINARY" with nothing, so PayloadType
        // is left out of the empty set.
        if (attr != "PayloadType")
            empty.emplace_back(attr, "");
    }
    loadXml(options(element("Defaults", first)));
    ASSERT_EQ(defaultsFields(g_defaults), expected);
    loadXml(options("<Defaults/>"));
    EXPECT_EQ(defaultsFields(g_defaults), expected);
    loadXml(options(element("Defaults", empty)));
    EXPECT_EQ(defaultsFields(g_defaults), expected);
}

// ---------------------------------------------------------------------------
// Record attributes: defaults, each attribute, empty values

struct RecordTable {
    // Lets one test body run over brokers, sessions and tags. The reader always looks at record 0,
    // so each use has to load at least one element of that kind first.
    const char* list;
    const char* element;
    const Fields* defaults;
    Fields (*read)();
};

// The lambdas capture nothing and so convert to plain function pointers. A new record kind needs a
// row here together with a defaults table and a function that reads its fields.
const RecordTable kRecordTables[] = {
    { "BrokerList", "Broker", &kBrokerDefaults, [] { return brokerFields(g_brokers[0]); } },
    { "SessionList", "Session", &kSessionDefaults, [] { return sessionFields(g_sessions[0]); } },
    { "Tags", "Tag", &kTagDefaults, [] { return tagFields(g_mqttTagArr[0]); } },
};

TEST_F(ConfigLoaderTest, AbsentAttributesTakeTheirDefaults)
{
    for (const RecordTable& r : kRecordTables) {
        SCOPED_TRACE(r.element);
        // Stops a record or global default from an earlier pass from influencing this one.
        cfgtest::resetDriverGlobals();
        loadXml(options(wrapIn(r.list, element(r.element, {}))));
        EXPECT_EQ(r.read(), *r.defaults);
    }
}

TEST_F(ConfigLoaderTest, EachAttributeFillsOnlyItsField)
{
    // Makes one load for each attribute, 14 for brokers, 26 for sessions and 7 for tags. Comparing
    // all fields each time catches both an attribute that is ignored and one that also changes a
    // neighbour.
    for (const RecordTable& r : kRecordTables) {
        int salt = 0;
        for (const auto& [attr, def] : *r.defaults) {
            SCOPED_TRACE(std::string(r.element) + "." + attr);
            cfgtest::resetDriverGlobals();
            const std::string value = distinctValue(attr, *r.defaults, ++salt);
            loadXml(options(wrapIn(r.list, element(r.element, { { attr, value } }))));
            Fields expected = *r.defaults;
            expected[attr] = value;
            EXPECT_EQ(r.read(), expected);
        }
    }
}

TEST_F(ConfigLoaderTest, AllAttributesTogetherLandInTheirOwnFields)
{
    // Complements the test above: with all attributes present in one element, two that fed each
    // other's fields, or one that overwrote another, would show because the values differ.
    for (const RecordTable& r : kRecordTables) {
        SCOPED_TRACE(r.element);
        cfgtest::resetDriverGlobals();
        Attrs attrs;
        Fields expected;
        int salt = 0;
        for (const auto& [attr, def] : *r.defaults) {
            const std::string value = distinctValue(attr, *r.defaults, ++salt);
            attrs.emplace_back(attr, value);
            expected[attr] = value;
        }
        loadXml(options(wrapIn(r.list, element(r.element, attrs))));
        EXPECT_EQ(r.read(), expected);
    }
}

// An empty integer attribute means its default, an empty text attribute the
// empty text (an empty Port is 1883, an empty Role or Direction is empty).
TEST_F(ConfigLoaderTest, EmptyAttributesIntegersTakeDefaultsTextsStayEmpty)
{
    for (const RecordTable& r : kRecordTables) {
        SCOPED_TRACE(r.element);
        cfgtest::resetDriverGlobals();
        Attrs attrs;
        Fields expected;
        for (const auto& [attr, def] : *r.defaults) {
            attrs.emplace_back(attr, "");
            // Init is treated as an integer here, which is right for this purpose: its empty text
            // has to give 0, the same as its default.
            expected[attr] = isIntegerField(*r.defaults, attr) ? def : "";
        }
        loadXml(options(wrapIn(r.list, element(r.element, attrs))));
        EXPECT_EQ(r.read(), expected);
    }
}

TEST_F(ConfigLoaderTest, EmptyPortRoleDirection)
{
    loadXml(options(wrapIn("BrokerList", element("Broker", { { "Port", "" }, { "Role", "" } }))
        + wrapIn("SessionList",
            element("Session", { { "Name", "empty" }, { "Direction", "" } })
                + element("Session", { { "Name", "absent" } }))));
    EXPECT_EQ(g_brokers[0].port, 1883);
    EXPECT_EQ(g_brokers[0].role, "");
    EXPECT_EQ(g_sessions[0].direction, "");
    EXPECT_EQ(g_sessions[1].direction, "SUB");
}

// ---------------------------------------------------------------------------
// Corrections and conversions

struct IntCase {
    const char* text; // nullptr: attribute absent
    int expected;
};

TEST_F(ConfigLoaderTest, PublishModeCorrection)
{
    // Conversion comes first, then the range check. "abc" becomes 0, which is a valid mode and
    // stays, while 3 is out of range and becomes 1. "99999999999" is clamped to INT_MAX, and that
    // is out of range as well. Empty and absent both take the default 1.
    const IntCase cases[] = { { "0", 0 }, { "1", 1 }, { "2", 2 }, { "3", 1 }, { "7", 1 }, { "-1", 1 }, { "abc", 0 },
        { "2x", 2 }, { " 2", 2 }, { "", 1 }, { nullptr, 1 }, { "99999999999", 1 }, { "-99999999999", 1 } };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        cfgtest::resetDriverGlobals();
        Attrs attrs;
        if (c.text)
            attrs.emplace_back("PublishMode", c.text);
        loadSessions(element("Session", attrs));
        EXPECT_EQ(g_sessions[0].publishMode, c.expected);
    }
}

TEST_F(ConfigLoaderTest, PublishIntervalCorrection)
{
    // Anything below 1 becomes 5, so "abc", converted to 0, ends as 5 here although it stays 0 for
    // PublishMode. There is no upper limit: "99999999999" is clamped to INT_MAX and kept.
    const IntCase cases[] = { { "1", 1 }, { "2", 2 }, { "3600", 3600 }, { "0", 5 }, { "-3", 5 }, { "abc", 5 },
        { "", 5 }, { nullptr, 5 }, { "10s", 10 }, { "99999999999", INT_MAX }, { "-99999999999", 5 } };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        cfgtest::resetDriverGlobals();
        Attrs attrs;
        if (c.text)
            attrs.emplace_back("PublishInterval", c.text);
        loadSessions(element("Session", attrs));
        EXPECT_EQ(g_sessions[0].publishInterval, c.expected);
    }
}

// The other integers are stored as converted, whatever they are.
TEST_F(ConfigLoaderTest, IntegerAttributesConvertLikeAtoiWithoutValidation)
{
    // Reading stops at the first character that does not fit, so "1e3" gives 1 and "3.9" gives 3.
    // A lone space is not empty and gives 0, not the default. Values beyond int are held at
    // INT_MAX or INT_MIN instead of wrapping. The character references put a tab and a newline in
    // front of the 3.
    const IntCase cases[] = { { "5", 5 }, { "-1", -1 }, { " 2", 2 }, { "&#9;&#10; 3", 3 }, { "+4", 4 }, { "12abc", 12 },
        { "abc", 0 }, { "1e3", 1 }, { "3.9", 3 }, { " ", 0 }, { "2147483647", INT_MAX }, { "2147483648", INT_MAX },
        { "-2147483648", INT_MIN }, { "-2147483649", INT_MIN }, { "123456789012345678901234567890", INT_MAX },
        { "", 1 }, { nullptr, 1 } };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        cfgtest::resetDriverGlobals();
        Attrs session, broker;
        if (c.text) {
            session.emplace_back("QoS", c.text);
            broker.emplace_back("Port", c.text);
        }
        loadXml(options(
            wrapIn("BrokerList", element("Broker", broker)) + wrapIn("SessionList", element("Session", session))));
        EXPECT_EQ(g_sessions[0].qos, c.expected);
        // The same text as a port; only the default differs.
        EXPECT_EQ(g_brokers[0].port, c.text && *c.text ? c.expected : 1883);
    }
}

TEST_F(ConfigLoaderTest, InitConvertsLikeAtof)
{
    struct InitCase {
        const char* text;
        double expected;
    };
    // Unlike the integer attributes, this one understands exponents and hexadecimal: "1e3" is 1000
    // and "0x10" is 16. Trailing letters are dropped, so "1e-3x" is 0.001, and text without a
    // number gives 0.
    const InitCase cases[] = { { "1.5", 1.5 }, { " 2.5", 2.5 }, { "1e3", 1000.0 }, { "", 0.0 }, { "abc", 0.0 },
        { "12abc", 12.0 }, { "-0.25", -0.25 }, { "+7", 7.0 }, { ".5", 0.5 }, { "0x10", 16.0 }, { "1e-3x", 0.001 },
        { nullptr, 0.0 } };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        cfgtest::resetDriverGlobals();
        Attrs attrs;
        if (c.text)
            attrs.emplace_back("Init", c.text);
        loadTags(element("Tag", attrs));
        const MqttTagInfo& t = g_mqttTagArr[0];
        EXPECT_DOUBLE_EQ(t.initValue, c.expected);
        // The initial value also has to seed the live value and the last value, so both accessors
        // return it before any message has arrived.
        EXPECT_DOUBLE_EQ(loadTagValue(t), c.expected);
        EXPECT_DOUBLE_EQ(loadLastValue(t), c.expected);
    }
}

TEST_F(ConfigLoaderTest, AttributeAndElementNamesAreCaseSensitive)
{
    // Each attribute differs from the accepted spelling only in case. Drv takes lower-case name
    // and type whereas the records take Name and Type, so the capitalised pair must be ignored
    // here.
    loadXml(options(element("Drv", { { "loglevel", "2" }, { "defaultquality", "9" }, { "Name", "N" }, { "Type", "T" } })
        + element("Defaults", { { "qos", "0" }, { "keepalive", "9" } })
        + wrapIn("BrokerList",
            element("Broker", { { "name", "b" }, { "port", "1" }, { "role", "SECONDARY" } })
                + element("broker", { { "Name", "lower" } }))
        + wrapIn("SessionList",
            element("Session",
                { { "qos", "2" }, { "direction", "PUB" }, { "payloadtype", "RAW" }, { "publishMode", "0" } }))
        + wrapIn("Tags", element("Tag", { { "name", "t" }, { "init", "5" }, { "type", "9" } }))));
    // These are the defaults for a Drv element that lacks the attributes, 1 and 0. They differ
    // from the values at library load, 0 and 64, because the element itself was found.
    EXPECT_EQ(g_logLevel, 1);
    EXPECT_EQ(g_DefaultQuality, 0);
    EXPECT_EQ(g_drvName, "");
    EXPECT_EQ(g_drvType, "");
    EXPECT_EQ(defaultsFields(g_defaults), kInitialDefaults);
    // The lower-case broker element must not add a second record.
    ASSERT_EQ(brokerCount(), 1);
    EXPECT_EQ(brokerFields(g_brokers[0]), kBrokerDefaults);
    EXPECT_EQ(sessionFields(g_sessions[0]), kSessionDefaults);
    EXPECT_EQ(tagFields(g_mqttTagArr[0]), kTagDefaults);

    cfgtest::resetDriverGlobals();
    const std::string log = loadXml(options("<brokerlist/><sessionList/><TAGS/>"));
    EXPECT_TRUE(hasLine(log, "Missing <BrokerList>"));
    EXPECT_TRUE(hasLine(log, "Missing <SessionList>"));
    EXPECT_TRUE(hasLine(log, "Missing <Tags>"));
}

// ---------------------------------------------------------------------------
// Capacities

TEST_F(ConfigLoaderTest, AtMostFiftyBrokers)
{
    // One more than the table holds, so the last name, B50, must appear neither in the table nor
    // in the log.
    std::string items;
    for (int i = 0; i < 51; ++i)
        items += element("Broker", { { "Name", "B" + std::to_string(i) } });
    const std::string log = loadXml(options(wrapIn("BrokerList", items) + "<SessionList/><Tags/>"));
    EXPECT_EQ(brokerCount(), 50);
    EXPECT_EQ(g_brokers[49].name, "B49");
    // Counting the record lines shows that the surplus element is skipped silently and that no
    // accepted one is logged twice.
    EXPECT_EQ(countOf(log, "Broker["), 50u);
    EXPECT_NE(log.find("Broker[49]: name=B49 "), std::string::npos);
    EXPECT_EQ(log.find("B50"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "Total Brokers  Loaded = 50"));
    EXPECT_TRUE(hasLine(log, "Total Sessions Loaded = 0"));
    EXPECT_TRUE(hasLine(log, "Total Tags     Loaded = 0"));
}

TEST_F(ConfigLoaderTest, AtMostTwoHundredSessions)
{
    std::string items;
    for (int i = 0; i < 201; ++i)
        items += element("Session", { { "Name", "S" + std::to_string(i) }, { "Broker", "B" } });
    const std::string log = loadXml(options(
        wrapIn("BrokerList", element("Broker", { { "Name", "B" } })) + wrapIn("SessionList", items) + "<Tags/>"));
    EXPECT_EQ(sessionCount(), 200);
    EXPECT_EQ(g_sessions[199].name, "S199");
    // The index is the session's own position in the table, so the last of 200 has 199.
    EXPECT_EQ(g_sessions[199].index, 199);
    EXPECT_EQ(countOf(log, "Session["), 200u);
    EXPECT_NE(log.find("Session[199]: name=S199 "), std::string::npos);
    EXPECT_EQ(log.find("S200"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "Total Brokers  Loaded = 1"));
    EXPECT_TRUE(hasLine(log, "Total Sessions Loaded = 200"));
}

TEST_F(ConfigLoaderTest, AtMostFiveThousandTags)
{
    std::string items;
    for (int i = 0; i < 5001; ++i)
        items += element("Tag", { { "Name", "T" + std::to_string(i) }, { "Session", "S" } });
    // Tag lines are logged at debug level, so LogLevel 2 is needed for the count of 5000 below; at
    // the default level there would be none.
    const std::string log = loadXml(options(element("Drv", { { "LogLevel", "2" } })
        + wrapIn("SessionList", element("Session", { { "Name", "S" } })) + wrapIn("Tags", items)));
    EXPECT_EQ(tagCount(), 5000);
    EXPECT_STREQ(g_mqttTagArr[4999].name, "T4999");
    EXPECT_EQ(g_mqttTagArr[4999].sessionIndex, 0);
    EXPECT_EQ(countOf(log, "Tag["), 5000u);
    EXPECT_NE(log.find("Tag[4999]: name=T4999 "), std::string::npos);
    EXPECT_EQ(log.find("T5000"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "Total Tags     Loaded = 5000"));
}

// ---------------------------------------------------------------------------
// Files that do not load

TEST_F(ConfigLoaderTest, MissingFile)
{
    // Gives the logger a known name and level, so that the checks further down can tell whether
    // the failed load changed either.
    gLogger.init("BootName", OrvikLogger::Info);
    const std::string path = "/nonexistent-dir-for-tests/driver.xml";
    // Calls the loader directly with a path that does not exist, where loadXml would supply a file
    // with the given content.
    const std::string log = testsupport::captureStderr([&] { loadDriverXML(path); });
    expectLogSequence(log, { "Config file = " + path, "Failed to load XML file" });
    EXPECT_EQ(brokerCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 0);
    // The logger keeps its name and level.
    EXPECT_NE(logLines(log).at(1).find("BootName"), std::string::npos);
    // Debug hidden and info shown together pin the level to Info; a change in either direction
    // would fail one of the two checks.
    const std::string probe = testsupport::captureStderr([] {
        gLogger.debug("probe-debug");
        gLogger.info("probe-info");
    });
    EXPECT_FALSE(hasLine(probe, "probe-debug"));
    EXPECT_TRUE(hasLine(probe, "probe-info"));
    EXPECT_NE(probe.find("BootName"), std::string::npos);
}

TEST_F(ConfigLoaderTest, UnparsableFiles)
{
    // Empty and blank files count as failures just like broken markup. In the last text the root
    // element is complete, but the stray character after it is enough to refuse the whole file.
    const char* files[] = { "", "   \n\t", "<Options>", "<Options><BrokerList></Options>", "plain text, no markup",
        "<Options><Drv LogLevel=\"2></Options>", "<Options/><" };
    for (const char* content : files) {
        SCOPED_TRACE(testing::Message() << "'" << content << "'");
        cfgtest::resetDriverGlobals();
        const std::string log = loadXml(content);
        expectLogSequence(log, { "Config file = " + lastPath(), "Failed to load XML file" });
        // One of the texts names LogLevel 2 before it breaks off. Nothing may be taken from a file
        // that does not parse as a whole.
        EXPECT_EQ(g_logLevel, 0);
    }
}

TEST_F(ConfigLoaderTest, FailedLoadLeavesTheTablesAlone)
{
    loadXml(
        options(wrapIn("BrokerList", "<Broker/>") + wrapIn("SessionList", "<Session/>") + wrapIn("Tags", "<Tag/>")));
    // The parse fails before the counts are cleared, so the configuration loaded earlier stays in
    // use. A file that parses but has an empty Options element does clear them, as a later test
    // shows.
    loadXml("<Options>");
    EXPECT_EQ(brokerCount(), 1);
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(tagCount(), 1);
}

TEST_F(ConfigLoaderTest, MissingOptions)
{
    // Options has to be the root element and spelt exactly so. In the second text it sits one
    // level down, and its LogLevel of 2 must not be read.
    const char* files[] = { "<Root/>", "<Root><Options><Drv LogLevel=\"2\"/></Options></Root>", "<options/>" };
    for (const char* content : files) {
        SCOPED_TRACE(content);
        cfgtest::resetDriverGlobals();
        const std::string log = loadXml(content);
        expectLogSequence(log, { "Config file = " + lastPath(), "XML File Loaded Successfully", "Missing <Options>" });
        EXPECT_EQ(g_logLevel, 0);
    }
}

TEST_F(ConfigLoaderTest, DeclarationAndCommentsBeforeOptions)
{
    // The root element is not the first node here; the loader has to get past the declaration and
    // the comment to find it.
    loadXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- driver -->\n"
        + options(wrapIn("BrokerList", element("Broker", { { "Name", "B" } }))));
    EXPECT_EQ(brokerCount(), 1);
    EXPECT_EQ(g_brokers[0].name, "B");
}

// ---------------------------------------------------------------------------
// Missing and repeated sections

TEST_F(ConfigLoaderTest, EmptyOptionsReportsEverySectionAndZeroesEveryCount)
{
    loadXml(
        options(wrapIn("BrokerList", "<Broker/>") + wrapIn("SessionList", "<Session/>") + wrapIn("Tags", "<Tag/>")));
    // Confirms that there is something to clear, so the zero counts at the end come from the
    // second load.
    ASSERT_EQ(tagCount(), 1);
    const std::string log = loadXml("<Options/>");
    expectLogSequence(log,
        { "Config file = " + lastPath(), "XML File Loaded Successfully", "Missing <BrokerList>",
            "Missing <SessionList>", "Missing <Tags>" });
    EXPECT_EQ(brokerCount(), 0);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 0);
}

TEST_F(ConfigLoaderTest, MissingBrokerListLeavesEverySessionUnbound)
{
    const std::string log = loadXml(options(
        wrapIn("SessionList",
            element("Session", { { "Name", "S1" }, { "Broker", "B1" } }) + element("Session", { { "Name", "S2" } }))
        + "<Tags/>"));
    const std::vector<std::string> lines = logLines(log);
    // Positions are compared because sessions are bound while they are read, so their warnings
    // must follow the message about the missing list. A line that is not found gives a negative
    // position, which the assertion rules out before the order is checked.
    const int missing = lineEndingWith(lines, "Missing <BrokerList>");
    const int first = lineEndingWith(lines, "Session 'S1' references unknown broker 'B1'");
    // S2 has no Broker attribute. That gives an empty name, which is looked up and reported like
    // any other unknown one.
    const int second = lineEndingWith(lines, "Session 'S2' references unknown broker ''");
    ASSERT_GE(missing, 0) << log;
    EXPECT_GT(first, missing);
    EXPECT_GT(second, first);
    EXPECT_EQ(sessionCount(), 2);
    EXPECT_EQ(g_sessions[0].brokerIndex, -1);
    EXPECT_EQ(g_sessions[1].brokerIndex, -1);
    EXPECT_TRUE(hasLine(log, "Total Brokers  Loaded = 0"));
    EXPECT_TRUE(hasLine(log, "Total Sessions Loaded = 2"));
}

TEST_F(ConfigLoaderTest, MissingSessionListLeavesEveryTagUnbound)
{
    const std::string log = loadXml(options(wrapIn("BrokerList", "<Broker/>")
        + wrapIn(
            "Tags", element("Tag", { { "Name", "T1" }, { "Session", "S1" } }) + element("Tag", { { "Name", "T2" } }))));
    const std::vector<std::string> lines = logLines(log);
    const int missing = lineEndingWith(lines, "Missing <SessionList>");
    ASSERT_GE(missing, 0) << log;
    // If the warning were absent, its negative position could not exceed the asserted one, so a
    // single check covers both presence and order.
    EXPECT_GT(lineEndingWith(lines, "Tag 'T1' references unknown session 'S1'"), missing);
    EXPECT_GT(lineEndingWith(lines, "Tag 'T2' references unknown session ''"), missing);
    EXPECT_EQ(sessionCount(), 0);
    EXPECT_EQ(tagCount(), 2);
    EXPECT_EQ(g_mqttTagArr[0].sessionIndex, -1);
    EXPECT_EQ(g_mqttTagArr[1].sessionIndex, -1);
    EXPECT_TRUE(hasLine(log, "Total Tags     Loaded = 2"));
}

TEST_F(ConfigLoaderTest, MissingTagsEndsTheLoadWithoutTotals)
{
    // Puts two tags in the table first, so the count of 0 after the next load shows that it was
    // reset even though that file has no Tags section.
    loadXml(options(wrapIn("Tags", "<Tag/><Tag/>")));
    ASSERT_EQ(tagCount(), 2);
    const std::string log = loadXml(options(wrapIn("BrokerList", element("Broker", { { "Name", "B" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "S" }, { "Broker", "B" } }))));
    EXPECT_EQ(brokerCount(), 1);
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(tagCount(), 0);
    const std::vector<std::string> lines = logLines(log);
    ASSERT_FALSE(lines.empty());
    // A missing Tags section ends the load at this message, before the totals. Missing broker or
    // session lists do not stop it: the later sections are still read and the totals still
    // written.
    EXPECT_TRUE(cfgtest::endsWith(lines.back(), "Missing <Tags>")) << log;
    EXPECT_EQ(log.find("Total"), std::string::npos);
}

TEST_F(ConfigLoaderTest, OnlyTheFirstSectionOfEachNameCounts)
{
    loadXml(options(element("Drv", { { "DefaultQuality", "7" } }) + element("Drv", { { "DefaultQuality", "8" } })
        + element("Defaults", { { "QoS", "2" } }) + element("Defaults", { { "QoS", "0" }, { "Retain", "1" } })
        + wrapIn("BrokerList", element("Broker", { { "Name", "first" } }))
        + wrapIn("BrokerList", element("Broker", { { "Name", "second" } }) + element("Broker", { { "Name", "third" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "S1" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "S2" } }))
        + wrapIn("Tags", element("Tag", { { "Name", "T1" } })) + wrapIn("Tags", element("Tag", { { "Name", "T2" } }))));
    EXPECT_EQ(g_DefaultQuality, 7);
    EXPECT_EQ(g_defaults.qos, 2);
    // The second Defaults asks for Retain 1. Staying at 0 shows that repeated sections are ignored
    // and not merged into the first.
    EXPECT_EQ(g_defaults.retain, 0);
    ASSERT_EQ(brokerCount(), 1);
    EXPECT_EQ(g_brokers[0].name, "first");
    ASSERT_EQ(sessionCount(), 1);
    EXPECT_EQ(g_sessions[0].name, "S1");
    ASSERT_EQ(tagCount(), 1);
    EXPECT_STREQ(g_mqttTagArr[0].name, "T1");
}

TEST_F(ConfigLoaderTest, OnlyDirectChildrenWithTheRightNameAreRead)
{
    // Candidates are placed where they must not count: directly under Options, inside a Group, and
    // in the wrong list. Unknown elements and comments between valid ones must not end the scan
    // either, since B1 and the last Tag come after such nodes.
    loadXml(options(element("Broker", { { "Name", "outside" } })
        + wrapIn("BrokerList",
            element("Broker", { { "Name", "B0" } }) + "<Note/>"
                + wrapIn("Group", element("Broker", { { "Name", "nested" } }))
                + element("Session", { { "Name", "misplaced" } }) + element("Broker", { { "Name", "B1" } }))
        + wrapIn("SessionList", "<Comment Name=\"c\"/>" + element("Session", { { "Name", "S0" } }))
        + wrapIn("Tags",
            element("Tag", { { "Name", "T0" } }) + "<!-- skipped -->"
                + wrapIn("Tag", element("Tag", { { "Name", "inner" } })))));
    ASSERT_EQ(brokerCount(), 2);
    EXPECT_EQ(g_brokers[0].name, "B0");
    EXPECT_EQ(g_brokers[1].name, "B1");
    ASSERT_EQ(sessionCount(), 1);
    EXPECT_EQ(g_sessions[0].name, "S0");
    ASSERT_EQ(tagCount(), 2); // the outer Tag counts; its child is not a Tags child
    EXPECT_STREQ(g_mqttTagArr[0].name, "T0");
    EXPECT_STREQ(g_mqttTagArr[1].name, "");
}

TEST_F(ConfigLoaderTest, SectionOrderInTheFileDoesNotMatter)
{
    // The file lists the sections in the reverse of the order in which they depend on each other.
    // Tags need sessions and the quality from Drv, sessions need brokers and Defaults, so the
    // loader has to look each section up by name in its own fixed order.
    loadXml(options(wrapIn("Tags", element("Tag", { { "Name", "T" }, { "Session", "S" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "S" }, { "Broker", "B" } }))
        + wrapIn("BrokerList", element("Broker", { { "Name", "B" } }))
        + element("Defaults", { { "ReconnectInterval", "9" }, { "MaxQueueSize", "3" } })
        + element("Drv", { { "DefaultQuality", "192" } })));
    EXPECT_EQ(g_brokers[0].reconnectInterval, 9);
    EXPECT_EQ(g_sessions[0].maxQueueSize, 3);
    EXPECT_EQ(g_sessions[0].brokerIndex, 0);
    EXPECT_EQ(g_mqttTagArr[0].sessionIndex, 0);
    EXPECT_EQ(loadTagQuality(g_mqttTagArr[0]), 192);
}

// ---------------------------------------------------------------------------
// Drv

TEST(ConfigLoggerLevel, LogLevelMapping)
{
    // LogLevel and the logger's scale run differently: 1 means info (1) and 2 means debug (0),
    // while 3 and 4 become warning (2) and error (3). Everything else, negative numbers included,
    // falls back to info.
    const std::pair<int, int> cases[]
        = { { 1, 1 }, { 2, 0 }, { 3, 2 }, { 4, 3 }, { 0, 1 }, { 5, 1 }, { 9, 1 }, { -1, 1 }, { INT_MAX, 1 } };
    for (const auto& [logLevel, level] : cases)
        EXPECT_EQ(loggerLevelFor(logLevel), level) << "LogLevel " << logLevel;
}

TEST_F(ConfigLoaderTest, DrvLogLevelSetsTheLoggerLevel)
{
    struct Case {
        const char* text;
        int stored;
        int level;
    };
    // The number is stored as converted and only the logger's level is mapped, so "9" leaves 9 in
    // g_logLevel while the logger runs at 1. Empty and absent both mean 1.
    const Case cases[] = { { "1", 1, 1 }, { "2", 2, 0 }, { "3", 3, 2 }, { "4", 4, 3 }, { "9", 9, 1 }, { "0", 0, 1 },
        { "-2", -2, 1 }, { "", 1, 1 }, { nullptr, 1, 1 }, { " 2", 2, 0 }, { "3abc", 3, 2 } };
    // Ordered by severity, so a probe's position equals the level it is logged at; the loop at the
    // end relies on that.
    const char* probes[] = { "probe-debug", "probe-info", "probe-warn", "probe-error" };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        cfgtest::resetDriverGlobals();
        Attrs attrs;
        if (c.text)
            attrs.emplace_back("LogLevel", c.text);
        const std::string log = loadXml(options(element("Drv", attrs)));
        EXPECT_EQ(g_logLevel, c.stored);
        // The line is info, so the logger shows it only at levels 0 and 1.
        const std::string line = "LogLevel : " + std::to_string(c.level) + ", DriverType = , DefaultQuality : 0";
        // The line prints the mapped level and not the stored number: LogLevel 2 appears as
        // "LogLevel : 0".
        EXPECT_EQ(hasLine(log, line), c.level <= 1) << log;
        EXPECT_EQ(countOf(log, "LogLevel : "), c.level <= 1 ? 1u : 0u);
        const std::string probe = testsupport::captureStderr([] {
            gLogger.debug("probe-debug");
            gLogger.info("probe-info");
            gLogger.warn("probe-warn");
            gLogger.error("probe-error");
        });
        // A message is expected exactly when its level is at or above the logger's. With LogLevel
        // 3, mapped to 2, only the warning and error probes appear.
        for (int level = 0; level < 4; ++level)
            EXPECT_EQ(hasLine(probe, probes[level]), level >= c.level) << probes[level];
    }
}

TEST_F(ConfigLoaderTest, LoggerLevelFiltersTheLoadersOwnLines)
{
    // The percent sign stands in for the level and is the only one in the text, so withLevel can
    // replace the first it finds. Both bindings fail on purpose, to produce one warning each.
    const std::string xml = options("<Drv LogLevel=\"%\"/>"
        + wrapIn("SessionList", element("Session", { { "Name", "S" }, { "Broker", "x" } }))
        + wrapIn("Tags", element("Tag", { { "Name", "T" }, { "Session", "y" } })));
    auto withLevel = [&](const std::string& level) {
        std::string text = xml;
        text.replace(text.find('%'), 1, level);
        return text;
    };
    const std::string config = "Config file = ";
    const std::string parsed = "XML File Loaded Successfully";
    const std::string noBrokers = "Missing <BrokerList>";
    const std::string sessionWarn = "Session 'S' references unknown broker 'x'";
    const std::string sessionInfo = "Session[0]: name=S dir=SUB broker=x topic= clientId= qos=1 retain=0 payload=JSON "
                                    "tls=-1 publishMode=1 publishInterval=5 enable=1";
    const std::string tagWarn = "Tag 'T' references unknown session 'y'";
    const std::string tagDebug = "Tag[0]: name=T session=y(idx=-1) jsonPath= byteOffset=0 length=0 type=1 init=0";
    const std::vector<std::string> totals
        = { "Total Brokers  Loaded = 0", "Total Sessions Loaded = 1", "Total Tags     Loaded = 1" };

    struct Case {
        const char* logLevel;
        std::vector<std::string> lines; // after the first two, which come before the logger's init
    };
    // Shows at which level each line is logged. Debug adds the tag line, warning leaves the
    // missing list and the two failed bindings, and at error level only the missing list remains,
    // so that message is an error while a failed binding is a warning.
    const Case cases[] = {
        { "1",
            { "LogLevel : 1, DriverType = , DefaultQuality : 0", noBrokers, sessionWarn, sessionInfo, tagWarn,
                totals[0], totals[1], totals[2] } },
        { "2",
            { "LogLevel : 0, DriverType = , DefaultQuality : 0", noBrokers, sessionWarn, sessionInfo, tagWarn, tagDebug,
                totals[0], totals[1], totals[2] } },
        { "3", { noBrokers, sessionWarn, tagWarn } },
        { "4", { noBrokers } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLevel);
        // The first two lines are written before Drv takes effect, so they depend on the logger as
        // it stands. After the pass at warning level they would be filtered out unless the reset
        // restored it.
        cfgtest::resetDriverGlobals();
        const std::string log = loadXml(withLevel(c.logLevel));
        std::vector<std::string> expected = { config + lastPath(), parsed };
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expectLogSequence(log, expected);
    }
}

TEST_F(ConfigLoaderTest, DrvNamesTheLogger)
{
    gLogger.init("BootName", OrvikLogger::Info);
    std::string log = loadXml(options("<Drv/><Tags/>"));
    std::vector<std::string> lines = logLines(log);
    // Makes sure that the load ran to its end, so the last line was written after the logger had
    // been renamed.
    ASSERT_GE(lineEndingWith(lines, "Total Tags     Loaded = 0"), 0) << log;
    EXPECT_NE(lines.front().find("BootName"), std::string::npos);
    // With no type given the logger is called MQTT_Client, yet g_drvType stays empty; the fallback
    // name is not stored. The first line still bears the old name because it comes before Drv is
    // read.
    EXPECT_NE(lines.back().find("MQTT_Client"), std::string::npos);
    EXPECT_EQ(lines.back().find("BootName"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "LogLevel : 1, DriverType = , DefaultQuality : 0"));
    EXPECT_EQ(g_drvType, "");

    log = loadXml(options(element("Drv", { { "type", "Plant7" } }) + "<Tags/>"));
    lines = logLines(log);
    EXPECT_NE(lines.back().find("Plant7"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "LogLevel : 1, DriverType = Plant7, DefaultQuality : 0"));
    EXPECT_EQ(g_drvType, "Plant7");
}

TEST_F(ConfigLoaderTest, DrvSettings)
{
    loadXml(options(element("Drv", { { "name", "Line 4" }, { "type", "MQTT_X" }, { "FileLogging", "1" } })));
    EXPECT_EQ(g_drvName, "Line 4");
    EXPECT_EQ(g_drvType, "MQTT_X");
    EXPECT_EQ(g_loggingEnable, 1);
    EXPECT_EQ(g_logLevel, 1);

    // A Drv element replaces all its settings: the absent type becomes empty and does not keep
    // "MQTT_X". This is unlike Defaults, where absent attributes keep the values of the earlier
    // load.
    loadXml(options(element("Drv", { { "name", "" }, { "FileLogging", "" } })));
    EXPECT_EQ(g_drvName, "");
    EXPECT_EQ(g_drvType, "");
    EXPECT_EQ(g_loggingEnable, 0);
}

TEST_F(ConfigLoaderTest, DefaultQualityGivesEveryTagItsLowByte)
{
    struct Case {
        const char* drv; // nullptr: no Drv element
        int stored;
        int quality;
    };
    // The full integer is stored and each tag gets its low eight bits, read as unsigned: 256 gives
    // 0, 320 is 256 + 64 and gives 64, and -1 gives 255. With no Drv element the initial 64
    // applies, but an empty one sets 0.
    const Case cases[] = { { nullptr, 64, 64 }, { "<Drv/>", 0, 0 }, { "<Drv DefaultQuality=\"\"/>", 0, 0 },
        { "<Drv DefaultQuality=\"192\"/>", 192, 192 }, { "<Drv DefaultQuality=\"256\"/>", 256, 0 },
        { "<Drv DefaultQuality=\"320\"/>", 320, 64 }, { "<Drv DefaultQuality=\"-1\"/>", -1, 255 },
        { "<Drv DefaultQuality=\"128\"/>", 128, 128 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drv ? c.drv : "(no Drv)");
        cfgtest::resetDriverGlobals();
        const std::string log
            = loadXml(options(std::string(c.drv ? c.drv : "") + wrapIn("Tags", "<Tag/><Tag Name=\"b\"/>")));
        EXPECT_EQ(g_DefaultQuality, c.stored);
        EXPECT_EQ(loadTagQuality(g_mqttTagArr[0]), c.quality);
        EXPECT_EQ(loadTagQuality(g_mqttTagArr[1]), c.quality);
        const bool line = hasLine(log, "LogLevel : 1, DriverType = , DefaultQuality : " + std::to_string(c.stored));
        // The settings line belongs to the Drv element, so a file without one must not mention
        // LogLevel at all.
        EXPECT_EQ(line, c.drv != nullptr) << log;
        EXPECT_EQ(log.find("LogLevel") != std::string::npos, c.drv != nullptr) << log;
    }
}

TEST_F(ConfigLoaderTest, WithoutDrvTheEarlierSettingsAndLoggerStay)
{
    // Moves every Drv setting away from its default, so a second load that reset any of them would
    // be noticed.
    loadXml(options(element("Drv",
        { { "LogLevel", "3" }, { "name", "N" }, { "type", "TypeName77" }, { "FileLogging", "1" },
            { "DefaultQuality", "7" } })));
    // No Drv element this time. The session has no Name and the tag asks for an empty one, so the
    // two texts are equal and no tag warning is listed below.
    const std::string log = loadXml(options(wrapIn("SessionList", element("Session", { { "Broker", "nowhere" } }))
        + wrapIn("Tags", "<Tag Session=\"\"/>")));
    EXPECT_EQ(g_logLevel, 3);
    EXPECT_EQ(g_drvName, "N");
    EXPECT_EQ(g_drvType, "TypeName77");
    EXPECT_EQ(g_loggingEnable, 1);
    EXPECT_EQ(g_DefaultQuality, 7);
    EXPECT_EQ(loadTagQuality(g_mqttTagArr[0]), 7);
    // Still at the warning level of the first load, under its name.
    expectLogSequence(log, { "Missing <BrokerList>", "Session '' references unknown broker 'nowhere'" });
    EXPECT_NE(logLines(log).at(0).find("TypeName77"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Names, truncation and binding

TEST_F(ConfigLoaderTest, TagTextsAreCutButTheWholeSessionNameBinds)
{
    // The change of letter marks the cut: 63 characters of a name and 95 of a path are kept, so a
    // correct cut removes exactly the capitals. The first session's name equals the cut form of
    // the second, which makes binding by cut text give a different index.
    const std::string name70 = std::string(63, 'n') + "NNNNNNN";
    const std::string path100 = std::string(95, 'p') + "PPPPP";
    const std::string session70 = std::string(63, 's') + "SSSSSSS";
    const std::string session63 = session70.substr(0, 63);
    const std::string log = loadXml(options(element("Drv", { { "LogLevel", "2" } })
        + wrapIn("SessionList",
            element("Session", { { "Name", session63 } }) + element("Session", { { "Name", session70 } }))
        + wrapIn("Tags",
            element("Tag", { { "Name", name70 }, { "JSONPath", path100 }, { "Session", session70 } })
                + element("Tag", { { "Name", name70.substr(0, 64) }, { "Session", session63 } })
                + element("Tag", { { "Name", name70.substr(0, 63) }, { "Session", session70 + "x" } }))));
    const MqttTagInfo& t = g_mqttTagArr[0];
    EXPECT_EQ(std::string(t.name), name70.substr(0, 63));
    EXPECT_EQ(std::string(t.jsonPath), path100.substr(0, 95));
    EXPECT_EQ(std::string(t.session), session63);
    // The whole 70-character name matches the second session. Comparing the stored 63 characters
    // would have found the first one, index 0.
    EXPECT_EQ(t.sessionIndex, 1);
    EXPECT_EQ(std::string(g_mqttTagArr[1].name), name70.substr(0, 63));
    EXPECT_EQ(g_mqttTagArr[1].sessionIndex, 0);
    // This name is cut to the same 63 characters as the first session, but as a whole it matches
    // neither, so the tag stays unbound.
    EXPECT_EQ(g_mqttTagArr[2].sessionIndex, -1);

    // Log lines show the kept texts, the warning the whole session value.
    EXPECT_TRUE(hasLine(log,
        "Tag[0]: name=" + name70.substr(0, 63) + " session=" + session63 + "(idx=1) jsonPath=" + path100.substr(0, 95)
            + " byteOffset=0 length=0 type=1 init=0"))
        << log;
    EXPECT_TRUE(hasLine(log, "Tag '" + name70.substr(0, 63) + "' references unknown session '" + session70 + "x'"))
        << log;
}

TEST_F(ConfigLoaderTest, TagRecordIsZeroFilledBeforeItIsFilled)
{
    // Fills the slot with non-zero bytes, so any byte the loader leaves alone is visible below.
    // The cast to void pointer makes the raw write over a class object explicit.
    std::memset(static_cast<void*>(&g_mqttTagArr[0]), 0xA5, sizeof g_mqttTagArr[0]);
    loadTags(element("Tag", { { "Name", "ab" }, { "JSONPath", "x" } }));
    const MqttTagInfo& t = g_mqttTagArr[0];
    EXPECT_STREQ(t.name, "ab");
    // Starts right after "ab", so the terminator and all the unused bytes are checked, not just
    // the text that a string comparison would see.
    for (size_t i = 2; i < sizeof t.name; ++i)
        ASSERT_EQ(t.name[i], '\0') << "name[" << i << "]";
    for (size_t i = 1; i < sizeof t.jsonPath; ++i)
        ASSERT_EQ(t.jsonPath[i], '\0') << "jsonPath[" << i << "]";
    for (size_t i = 0; i < sizeof t.session; ++i)
        ASSERT_EQ(t.session[i], '\0') << "session[" << i << "]";
    EXPECT_EQ(t.byteOffset, 0);
    EXPECT_EQ(t.length, 0);
    EXPECT_EQ(t.type, 1);
}

TEST_F(ConfigLoaderTest, TagValueQualityTimestampAndLastValue)
{
    // Taken on either side of the load, so the tag's timestamp must fall between the two, however
    // long the load takes.
    const int64_t before = mqttGetTime();
    loadXml(options(element("Drv", { { "DefaultQuality", "65" } })
        + wrapIn("Tags", element("Tag", { { "Init", "3.25" } }) + element("Tag", { { "Init", "-1e2" } }))));
    const int64_t after = mqttGetTime();
    const double inits[] = { 3.25, -100.0 };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ExternTagData d = loadTagData(g_mqttTagArr[i]);
        // Exact comparison works here because 3.25 and -100 have exact binary forms.
        EXPECT_EQ(d.value, inits[i]);
        EXPECT_EQ(d.quality, 65);
        EXPECT_GE(d.timestamp, before);
        EXPECT_LE(d.timestamp, after);
        EXPECT_EQ(loadLastValue(g_mqttTagArr[i]), inits[i]);
    }
}

TEST_F(ConfigLoaderTest, DuplicateNamesBindToTheFirst)
{
    // Bx stands at 0 and 2 and Dup at 1 and 2, each with another name in the table, so taking the
    // last match or simply position 0 would give a wrong index somewhere. The lower-case dup must
    // match nothing.
    loadXml(
        options(wrapIn("BrokerList",
                    element("Broker", { { "Name", "Bx" }, { "Host", "one" } }) + element("Broker", { { "Name", "By" } })
                        + element("Broker", { { "Name", "Bx" }, { "Host", "two" } }))
            + wrapIn("SessionList",
                element("Session", { { "Name", "Other" }, { "Broker", "By" } })
                    + element("Session", { { "Name", "Dup" }, { "Broker", "Bx" } })
                    + element("Session", { { "Name", "Dup" }, { "Broker", "Bx" } }))
            + wrapIn("Tags",
                element("Tag", { { "Session", "Dup" } }) + element("Tag", { { "Session", "Other" } })
                    + element("Tag", { { "Session", "dup" } }))));
    EXPECT_EQ(g_sessions[0].brokerIndex, 1);
    EXPECT_EQ(g_sessions[1].brokerIndex, 0);
    EXPECT_EQ(g_sessions[2].brokerIndex, 0);
    EXPECT_EQ(g_mqttTagArr[0].sessionIndex, 1);
    EXPECT_EQ(g_mqttTagArr[1].sessionIndex, 0);
    EXPECT_EQ(g_mqttTagArr[2].sessionIndex, -1);
}

TEST_F(ConfigLoaderTest, SessionRunTimeFieldsAreReset)
{
    // Dirties two slots with values that no fresh session may have, as if an earlier run had left
    // them behind.
    for (int i = 0; i < 2; ++i) {
        MqttSessionInfo& s = g_sessions[i];
        s.index = 9;
        s.brokerIndex = 9;
        s.client.store(reinterpret_cast<MQTTAsync>(0x1)); // never dereferenced
        s.connected.store(true);
        s.lastPublishMs = 123;
        s.publishCount.store(5);
        s.subscribeCount.store(6);
        s.receiveCount.store(7);
        s.lostCount.store(8);
    }
    loadXml(options(wrapIn("BrokerList", element("Broker", { { "Name", "B" } }))
        + wrapIn(
            "SessionList", element("Session", { { "Broker", "none" } }) + element("Session", { { "Broker", "B" } }))));
    // One session names an unknown broker and the other a real one, so both outcomes have to
    // replace the stale 9.
    const int brokerIndexes[] = { -1, 0 };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const MqttSessionInfo& s = g_sessions[i];
        EXPECT_EQ(s.index, i);
        EXPECT_EQ(s.brokerIndex, brokerIndexes[i]);
        EXPECT_EQ(s.client.load(), nullptr);
        EXPECT_FALSE(s.connected.load());
        EXPECT_EQ(s.lastPublishMs, 0);
        EXPECT_EQ(s.publishCount.load(), 0u);
        EXPECT_EQ(s.subscribeCount.load(), 0u);
        EXPECT_EQ(s.receiveCount.load(), 0u);
        EXPECT_EQ(s.lostCount.load(), 0u);
    }
}

TEST_F(ConfigLoaderTest, RecordsBeyondTheCountsKeepAnEarlierLoad)
{
    loadXml(
        options(wrapIn("BrokerList", element("Broker", { { "Name", "B0" } }) + element("Broker", { { "Name", "B1" } }))
            + wrapIn("SessionList", element("Session", { { "Name", "S0" } }) + element("Session", { { "Name", "S1" } }))
            + wrapIn("Tags", element("Tag", { { "Name", "T0" } }) + element("Tag", { { "Name", "T1" } }))));
    loadXml(options(wrapIn("BrokerList", element("Broker", { { "Name", "new" } }))
        + wrapIn("SessionList", element("Session", { { "Name", "new" } }))
        + wrapIn("Tags", element("Tag", { { "Name", "new" } }))));
    EXPECT_EQ(brokerCount(), 1);
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(tagCount(), 1);
    EXPECT_EQ(g_brokers[0].name, "new");
    // Old records past the new count are not cleared. Code that walks these tables must therefore
    // stop at the counts, or it would pick up B1, S1 and T1 from the previous configuration.
    EXPECT_EQ(g_brokers[1].name, "B1");
    EXPECT_EQ(g_sessions[1].name, "S1");
    EXPECT_STREQ(g_mqttTagArr[1].name, "T1");
}

// ---------------------------------------------------------------------------
// Log lines

TEST_F(ConfigLoaderTest, LogLinesTextsAndOrder)
{
    // Uses both given and defaulted values, a bound and an unbound record, and the two publish
    // corrections, so that every kind of line a complete load writes appears once or more.
    const std::string xml
        = options(element("Drv", { { "LogLevel", "2" }, { "type", "SeqDrv" }, { "DefaultQuality", "192" } })
            + wrapIn("BrokerList",
                element("Broker",
                    { { "Name", "B0" }, { "Host", "h0" }, { "Port", "1884" }, { "TLSEnable", "1" },
                        { "KeepAlive", "30" }, { "ReconnectInterval", "7" }, { "Enable", "0" } })
                    + element("Broker",
                        { { "Name", "B1" }, { "Role", "SECONDARY" }, { "FailoverOf", "B0" }, { "Host", "h1" } }))
            + wrapIn("SessionList",
                element("Session",
                    { { "Name", "S0" }, { "Direction", "PUB" }, { "Broker", "B0" }, { "Topic", "t/0" },
                        { "ClientId", "c0" }, { "QoS", "2" }, { "Retain", "1" }, { "PayloadType", "RAW" },
                        { "TLSEnable", "0" }, { "PublishMode", "9" }, { "PublishInterval", "0" }, { "Enable", "0" } })
                    + element("Session", { { "Name", "S1" }, { "Broker", "nope" }, { "Topic", "t/1" } }))
            + wrapIn("Tags",
                element("Tag",
                    { { "Name", "T0" }, { "Session", "S0" }, { "JSONPath", "a.b" }, { "ByteOffset", "4" },
                        { "Length", "2" }, { "Type", "3" }, { "Init", "1234567" } })
                    + element("Tag", { { "Name", "T1" }, { "Session", "ghost" }, { "Init", "0.5" } })));
    const std::string log = loadXml(xml);
    // A binding warning comes just before the line of its own record. Session 0 shows the
    // corrected mode 1 and interval 5, not the 9 and 0 of the file, so the line is written after
    // correction. Init is shown with six significant digits, 1234567 as 1.23457e+06.
    expectLogSequence(log,
        { "Config file = " + lastPath(), "XML File Loaded Successfully",
            "LogLevel : 0, DriverType = SeqDrv, DefaultQuality : 192",
            "Broker[0]: name=B0 role=PRIMARY host=h0 port=1884 tls=1 keepAlive=30 reconnect=7 enable=0",
            "Broker[1]: name=B1 role=SECONDARY host=h1 port=1883 tls=0 keepAlive=60 reconnect=5 enable=1",
            "Session[0]: name=S0 dir=PUB broker=B0 topic=t/0 clientId=c0 qos=2 retain=1 payload=RAW tls=0 "
            "publishMode=1 publishInterval=5 enable=0",
            "Session 'S1' references unknown broker 'nope'",
            "Session[1]: name=S1 dir=SUB broker=nope topic=t/1 clientId= qos=1 retain=0 payload=JSON tls=-1 "
            "publishMode=1 publishInterval=5 enable=1",
            "Tag[0]: name=T0 session=S0(idx=0) jsonPath=a.b byteOffset=4 length=2 type=3 init=1.23457e+06",
            "Tag 'T1' references unknown session 'ghost'",
            "Tag[1]: name=T1 session=ghost(idx=-1) jsonPath= byteOffset=0 length=0 type=1 init=0.5",
            "Total Brokers  Loaded = 2", "Total Sessions Loaded = 2", "Total Tags     Loaded = 2" });
}

TEST_F(ConfigLoaderTest, TagLinesAreDebugOnly)
{
    const std::string tags = wrapIn("Tags", element("Tag", { { "Name", "quiet" } }));
    // Without LogLevel 2 the tag is counted and appears in the totals, but gets no line of its
    // own.
    std::string log = loadXml(options(tags));
    EXPECT_EQ(log.find("Tag[0]"), std::string::npos);
    EXPECT_TRUE(hasLine(log, "Total Tags     Loaded = 1"));
    log = loadXml(options(element("Drv", { { "LogLevel", "2" } }) + tags));
    EXPECT_NE(log.find("Tag[0]: name=quiet "), std::string::npos);
}

TEST_F(ConfigLoaderTest, CredentialsNeverReachTheLog)
{
    // Debug is the most talkative level, and the unknown broker adds a warning about the same
    // session, so the lines that mention it are all in the log being searched.
    const std::string log = loadXml(options(element("Drv", { { "LogLevel", "2" } })
        + wrapIn("BrokerList", element("Broker", { { "Name", "B" } }))
        + wrapIn("SessionList",
            element("Session",
                { { "Name", "S" }, { "Broker", "missing" }, { "Username", "user-7f3a" }, { "Password", "pass-9c1e" } }))
        + wrapIn("Tags", element("Tag", { { "Session", "S" } }))));
    // Proves that the credentials were read and stored; otherwise their absence from the log would
    // mean nothing.
    EXPECT_EQ(g_sessions[0].username, "user-7f3a");
    EXPECT_EQ(g_sessions[0].password, "pass-9c1e");
    // Likewise, the session's own line must be there before the searches below can show that it
    // leaves both values out.
    ASSERT_NE(log.find("Session[0]"), std::string::npos);
    EXPECT_EQ(log.find("user-7f3a"), std::string::npos) << log;
    EXPECT_EQ(log.find("pass-9c1e"), std::string::npos) << log;
}

} // namespace
