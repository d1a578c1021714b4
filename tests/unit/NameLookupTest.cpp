// Name look-ups, broker chains and a session's TLS settings on a broker.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"
#include "config/NameLookup.h"
#include "config/TlsResolution.h"

namespace
{

using cfgtest::options;

// Adds nothing to ConfigFixture; it only gives the tests below their suite name. Tests that build
// their records locally use plain TEST instead.
class NameLookupTest : public cfgtest::ConfigFixture
{
};

// ---------------------------------------------------------------------------
// Look-ups

TEST_F(NameLookupTest, BrokerNames)
{
    // "alpha" appears at 0 and 2 to show that the first match wins. The empty name and the one
    // with a trailing blank are ordinary names with their own index.
    for (const char* name : { "alpha", "Beta", "alpha", "", "gamma " })
        addBroker(name);
    g_brokers[5].name = "beyond"; // a record past the count is not valid
    struct Case {
        const char* name;
        int expected;
    };
    // Names match only as a whole: a different case, a missing letter or an extra blank all give
    // -1.
    const Case cases[] = { { "alpha", 0 }, { "Beta", 1 }, { "", 3 }, { "gamma ", 4 }, { "ALPHA", -1 }, { "beta", -1 },
        { "alph", -1 }, { "alpha ", -1 }, { "gamma", -1 }, { "beyond", -1 }, { "x", -1 } };
    for (const Case& c : cases)
        EXPECT_EQ(findBrokerIndex(c.name), c.expected) << "'" << c.name << "'";
}

TEST_F(NameLookupTest, SessionNames)
{
    // "S1" is there twice, so index 2 can't be reached by name, and "s1" is a separate session.
    for (const char* name : { "S1", "s1", "S1", "", "S1\tx" })
        addSession(name);
    // Five sessions were added, so index 5 is the first record past the count and must not be
    // found.
    g_sessions[5].name = "beyond";
    struct Case {
        const char* name;
        int expected;
    };
    const Case cases[] = { { "S1", 0 }, { "s1", 1 }, { "", 3 }, { "S1\tx", 4 }, { "S", -1 }, { "S1 ", -1 },
        { "S1\t", -1 }, { "beyond", -1 }, { "S2", -1 } };
    for (const Case& c : cases)
        EXPECT_EQ(findSessionIndex(c.name), c.expected) << "'" << c.name << "'";
}

TEST_F(NameLookupTest, EmptyTablesFindNothing)
{
    // The names are written straight into the records without adding anything, so the tables still
    // count as empty and even a matching first record must be passed over.
    g_brokers[0].name = "B";
    g_sessions[0].name = "S";
    EXPECT_EQ(findBrokerIndex("B"), -1);
    EXPECT_EQ(findBrokerIndex(""), -1);
    EXPECT_EQ(findSessionIndex("S"), -1);
    EXPECT_EQ(findSessionIndex(""), -1);
}

TEST_F(NameLookupTest, NamesContainingNulBytesCompareWhole)
{
    // The length is given because a constructor from a C string would stop at the NUL and store
    // just "ab", which the next line would then find.
    addBroker(std::string("ab\0c", 4));
    EXPECT_EQ(findBrokerIndex("ab"), -1);
    EXPECT_EQ(findBrokerIndex(std::string("ab\0c", 4)), 0);
}

// A session without Broker and a broker without Name both have the empty
// name, so they find each other.
TEST_F(NameLookupTest, EmptyNamesMatchThroughTheLoader)
{
    loadXml(options("<BrokerList><Broker Host=\"h\"/></BrokerList>"
                    "<SessionList><Session Name=\"S\"/></SessionList>"));
    EXPECT_EQ(g_sessions[0].brokerIndex, 0);
    EXPECT_EQ(sessionBrokerChain(0), std::vector<int>({ 0 }));
}

// ---------------------------------------------------------------------------
// Broker chains

struct BrokerRow {
    const char* name;
    const char* role;
    // Compared with the name of the broker at the head of the chain; an empty text matches only a
    // broker whose name is empty.
    const char* failoverOf;
    // Zero leaves a secondary out of the chain; any other value, negative ones included, lets it
    // in.
    int enable;
};

// `chain` lists indexes into `brokers` in the expected order, starting with the primary.
struct ChainCase {
    const char* what;
    std::vector<BrokerRow> brokers;
    int primary; // the session's brokerIndex
    std::vector<int> chain;
};

TEST_F(NameLookupTest, BrokerChains)
{
    // The chain starts with the session's own broker, whatever its role or enable flag. Then
    // follows, in table order, each enabled broker whose role is exactly SECONDARY and whose
    // failoverOf equals the first one's name. With P at index 1 between S2 and S1 this gives { 1,
    // 0, 2 }. Only one step is taken, so a secondary of a secondary stays out. The first broker
    // isn't skipped in the second step, so one that names itself appears twice.
    const std::vector<ChainCase> cases = {
        { "no primary", { { "P", "PRIMARY", "", 1 }, { "S", "SECONDARY", "P", 1 } }, -1, {} },
        { "primary alone", { { "P", "PRIMARY", "", 1 } }, 0, { 0 } },
        { "secondaries in table order",
            { { "S2", "SECONDARY", "P", 1 }, { "P", "PRIMARY", "", 1 }, { "S1", "SECONDARY", "P", 1 } }, 1,
            { 1, 0, 2 } },
        { "disabled secondary left out",
            { { "P", "PRIMARY", "", 1 }, { "S1", "SECONDARY", "P", 0 }, { "S2", "SECONDARY", "P", 1 } }, 0, { 0, 2 } },
        { "disabled primary kept", { { "P", "PRIMARY", "", 0 }, { "S", "SECONDARY", "P", 1 } }, 0, { 0, 1 } },
        { "any non-zero enable counts",
            { { "P", "PRIMARY", "", 1 }, { "S1", "SECONDARY", "P", -1 }, { "S2", "SECONDARY", "P", 2 } }, 0,
            { 0, 1, 2 } },
        { "role compared exactly",
            { { "P", "PRIMARY", "", 1 }, { "a", "secondary", "P", 1 }, { "b", "Secondary", "P", 1 },
                { "c", "SECONDARY ", "P", 1 }, { "d", "", "P", 1 }, { "e", "PRIMARY", "P", 1 },
                { "f", "SECONDARY", "P", 1 } },
            0, { 0, 6 } },
        { "failoverOf compared exactly",
            { { "P", "PRIMARY", "", 1 }, { "a", "SECONDARY", "p", 1 }, { "b", "SECONDARY", "P ", 1 },
                { "c", "SECONDARY", "", 1 } },
            0, { 0 } },
        { "secondary of a secondary not followed",
            { { "P", "PRIMARY", "", 1 }, { "S1", "SECONDARY", "P", 1 }, { "S2", "SECONDARY", "S1", 1 } }, 0, { 0, 1 } },
        { "chain of a secondary used as primary",
            { { "P", "PRIMARY", "", 1 }, { "S1", "SECONDARY", "P", 1 }, { "S2", "SECONDARY", "S1", 1 } }, 1, { 1, 2 } },
        { "first of two like-named primaries",
            { { "P", "PRIMARY", "", 1 }, { "P", "PRIMARY", "", 1 }, { "S", "SECONDARY", "P", 1 } }, 0, { 0, 2 } },
        { "second of two like-named primaries",
            { { "P", "PRIMARY", "", 1 }, { "P", "PRIMARY", "", 1 }, { "S", "SECONDARY", "P", 1 } }, 1, { 1, 2 } },
        { "secondary naming itself and used as primary", { { "X", "SECONDARY", "X", 1 } }, 0, { 0, 0 } },
        { "secondary naming itself among others",
            { { "P", "PRIMARY", "", 1 }, { "X", "SECONDARY", "X", 1 }, { "S", "SECONDARY", "X", 1 } }, 1, { 1, 1, 2 } },
        { "empty names match", { { "", "PRIMARY", "", 1 }, { "S", "SECONDARY", "", 1 } }, 0, { 0, 1 } },
        { "empty failoverOf is not another name", { { "P", "PRIMARY", "", 1 }, { "S", "SECONDARY", "", 1 } }, 0,
            { 0 } },
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected indexes count from 0 in each case, so brokers of the previous case have to
        // be cleared first.
        cfgtest::resetDriverGlobals();
        for (const BrokerRow& b : c.brokers)
            addBroker(b.name, b.role, b.failoverOf, b.enable);
        const int s = addSession("session");
        // Set by hand, because no file is loaded here that would match the session's broker name
        // to an index. The value -1 stands for no broker and must give an empty chain.
        g_sessions[s].brokerIndex = c.primary;
        EXPECT_EQ(sessionBrokerChain(s), c.chain);
    }
}

TEST_F(NameLookupTest, ChainIgnoresBrokersPastTheCount)
{
    addBroker("P");
    addBroker("S1", "SECONDARY", "P");
    // This record fits by role and failoverOf, but only two brokers were added, so the chain must
    // stop at index 1.
    g_brokers[2].name = "S2";
    g_brokers[2].role = "SECONDARY";
    g_brokers[2].failoverOf = "P";
    const int s = addSession("session");
    g_sessions[s].brokerIndex = 0;
    EXPECT_EQ(sessionBrokerChain(s), std::vector<int>({ 0, 1 }));
}

TEST_F(NameLookupTest, ChainBuiltFromALoadedFile)
{
    // In table order the brokers are S2 = 0, P = 1, off = 2, S1 = 3 and low = 4. Session A starts
    // at P, which is kept although disabled, then takes 0 and 3. "off" is disabled, and "low" has
    // its role in small letters. S2 and S1 give no Enable and count as enabled.
    loadXml(
        options("<BrokerList>"
                "<Broker Name=\"S2\" Role=\"SECONDARY\" FailoverOf=\"P\"/>"
                "<Broker Name=\"P\" Enable=\"0\"/>"
                "<Broker Name=\"off\" Role=\"SECONDARY\" FailoverOf=\"P\" Enable=\"0\"/>"
                "<Broker Name=\"S1\" Role=\"SECONDARY\" FailoverOf=\"P\"/>"
                "<Broker Name=\"low\" Role=\"secondary\" FailoverOf=\"P\"/>"
                "</BrokerList>"
                "<SessionList><Session Name=\"A\" Broker=\"P\"/><Session Name=\"B\" Broker=\"nope\"/></SessionList>"));
    EXPECT_EQ(sessionBrokerChain(0), std::vector<int>({ 1, 0, 3 }));
    // The broker "nope" doesn't exist, so session B has no primary and its chain is empty.
    EXPECT_TRUE(sessionBrokerChain(1).empty());
}

// ---------------------------------------------------------------------------
// TLS

struct TlsPaths {
    const char* ca;
    const char* cert;
    const char* key;
};

// The session's and the broker's settings go in; `useTls` and `expected` are what resolveTls must
// make of them.
struct TlsCase {
    const char* what;
    int sessionTls;
    TlsPaths session;
    int brokerTls;
    TlsPaths broker;
    bool useTls;
    TlsPaths expected;
};

TEST(TlsResolution, FreshRecordIsEmpty)
{
    // Default initialisation alone must give TLS off and empty paths, before resolveTls has filled
    // anything in.
    const ResolvedTls tls;
    EXPECT_FALSE(tls.useTls);
    EXPECT_EQ(tls.caCert, "");
    EXPECT_EQ(tls.clientCert, "");
    EXPECT_EQ(tls.clientKey, "");
}

TEST(TlsResolution, SessionAndBrokerSettingsMerge)
{
    // The prefixes s- and b- show for each path in a result which side it came from.
    const TlsPaths none = { "", "", "" };
    const TlsPaths own = { "s-ca", "s-cert", "s-key" };
    const TlsPaths brokers = { "b-ca", "b-cert", "b-key" };
    // Inheriting means taking the broker's side whole: its empty CA stays empty even if the
    // session has one, and any non-zero broker flag, -1 included, turns TLS on. With a session
    // flag of 0 or more each path is chosen separately. In "on, own CA only" the session gives
    // s-ca and its two empty paths fall back to b-cert and b-key. The extreme integers show that
    // only the sign of the session's flag counts.
    const std::vector<TlsCase> cases = {
        // A negative session flag inherits the broker's flag and all its paths.
        { "inherit, broker off", -1, own, 0, brokers, false, brokers },
        { "inherit, broker on", -1, own, 1, brokers, true, brokers },
        { "inherit, broker 7", -1, none, 7, brokers, true, brokers },
        { "inherit, broker negative", -1, none, -1, none, true, none },
        { "any negative inherits", -5, own, 1, brokers, true, brokers },
        { "INT_MIN inherits", INT_MIN, own, 0, none, false, none },
        { "inherit uses the broker's empty CA", -1, { "s-ca", "", "" }, 1, { "", "b-cert", "b-key" }, true,
            { "", "b-cert", "b-key" } },
        // 0: no TLS whatever the broker says; paths one by one.
        { "off on a TLS broker", 0, none, 1, brokers, false, brokers },
        { "off keeps own paths", 0, own, 1, brokers, false, own },
        { "off, both empty", 0, none, 0, none, false, none },
        // Positive: TLS; own paths where set, else the broker's.
        { "on, own CA only", 1, { "s-ca", "", "" }, 0, brokers, true, { "s-ca", "b-cert", "b-key" } },
        { "on, own cert only", 1, { "", "s-cert", "" }, 0, brokers, true, { "b-ca", "s-cert", "b-key" } },
        { "on, own key only", 1, { "", "", "s-key" }, 0, brokers, true, { "b-ca", "b-cert", "s-key" } },
        { "on, all own", 1, own, 1, brokers, true, own },
        { "on, none anywhere", 1, none, 0, none, true, none },
        { "2 is on", 2, none, 0, brokers, true, brokers },
        { "INT_MAX is on", INT_MAX, { "s-ca", "", "" }, 0, none, true, { "s-ca", "", "" } },
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records are new in each case, so no field is carried over from the one before.
        MqttSessionInfo session;
        session.tlsEnable = c.sessionTls;
        session.caCert = c.session.ca;
        session.clientCert = c.session.cert;
        session.clientKey = c.session.key;
        MqttBrokerInfo broker;
        broker.tlsEnable = c.brokerTls;
        broker.caCert = c.broker.ca;
        broker.clientCert = c.broker.cert;
        broker.clientKey = c.broker.key;

        const ResolvedTls tls = resolveTls(session, broker);
        EXPECT_EQ(tls.useTls, c.useTls);
        EXPECT_EQ(tls.caCert, c.expected.ca);
        EXPECT_EQ(tls.clientCert, c.expected.cert);
        EXPECT_EQ(tls.clientKey, c.expected.key);
    }
}

TEST(TlsResolution, ResultOwnsItsTexts)
{
    // With TLS on, the CA comes from the session and the certificate from the broker, so one
    // result covers texts from both sources. Both are changed after the call, and the result must
    // keep the old values, so it has to hold copies and not references.
    MqttSessionInfo session;
    session.tlsEnable = 1;
    session.caCert = "s-ca";
    MqttBrokerInfo broker;
    broker.clientCert = "b-cert";
    const ResolvedTls tls = resolveTls(session, broker);
    session.caCert = "changed";
    broker.clientCert.assign(100, 'x'); // forces a new buffer
    EXPECT_EQ(tls.caCert, "s-ca");
    EXPECT_EQ(tls.clientCert, "b-cert");
}

TEST_F(NameLookupTest, TlsOfLoadedSessionsOnTheirBrokers)
{
    // The session "inherit" has no TLSEnable at all, and its own CaCert is then ignored in favour
    // of the broker's. The session "own" gives just a CA, so its certificate and key come from the
    // broker.
    loadXml(options(
        "<BrokerList>"
        "<Broker Name=\"B\" TLSEnable=\"1\" CaCert=\"/b/ca.pem\" ClientCert=\"/b/c.pem\" ClientKey=\"/b/k.pem\"/>"
        "</BrokerList><SessionList>"
        "<Session Name=\"inherit\" Broker=\"B\" CaCert=\"/s/ca.pem\"/>"
        "<Session Name=\"off\" Broker=\"B\" TLSEnable=\"0\"/>"
        "<Session Name=\"own\" Broker=\"B\" TLSEnable=\"1\" CaCert=\"/s/ca.pem\"/>"
        "<Session Name=\"empty\" Broker=\"B\" TLSEnable=\"\" CaCert=\"/s/ca.pem\"/>"
        "</SessionList>"));
    // The four sessions are resolved against this one broker directly, without going through their
    // brokerIndex.
    const MqttBrokerInfo& b = g_brokers[0];
    ResolvedTls t = resolveTls(g_sessions[0], b);
    EXPECT_TRUE(t.useTls);
    EXPECT_EQ(t.caCert, "/b/ca.pem");
    t = resolveTls(g_sessions[1], b);
    EXPECT_FALSE(t.useTls);
    // Switching TLS off doesn't clear the paths: the session's empty CA is still filled from the
    // broker, so callers must look at useTls and not at the paths.
    EXPECT_EQ(t.caCert, "/b/ca.pem");
    t = resolveTls(g_sessions[2], b);
    EXPECT_TRUE(t.useTls);
    EXPECT_EQ(t.caCert, "/s/ca.pem");
    EXPECT_EQ(t.clientCert, "/b/c.pem");
    EXPECT_EQ(t.clientKey, "/b/k.pem");
    t = resolveTls(g_sessions[3], b); // an empty TLSEnable is the default -1: inherit
    EXPECT_TRUE(t.useTls);
    EXPECT_EQ(t.caCert, "/b/ca.pem");
}

} // namespace
