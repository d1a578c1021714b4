// Whether a broker lets a session in: user name and password, and TLS with
// the server's certificate, its host name and the client's certificate.
//
// Every case is a session of its own in one driver run, so that the refused
// ones spend their connect waits side by side.
#include <gtest/gtest.h>

#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/MosquittoBroker.h"
#include "support/TestCerts.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

// A case's position in its vector is also its tag index and its index into g_sessions, so
// inserting or moving a row shifts the value that the case publishes.
struct AccessCase {
    std::string name; // session name, also its client id and topic out/<name>
    std::string broker; // name of the broker entry it uses
    std::string sessionAttrs; // extra attributes of the session
    bool accepted;
};

std::string connectedLine(const std::string& name) { return "[Session " + name + "] connected to broker"; }

class SessionAccess : public DriverFixture
{
protected:
    // One PUB session per case, publish mode 0, one tag each (tag i belongs
    // to case i).
    void startCases(const std::vector<AccessCase>& cases, const std::string& brokers)
    {
        std::string sessions;
        std::string tags;
        // One pass builds both lists, which keeps session i and tag i in step with cases[i];
        // expectOutcome relies on that when it indexes g_sessions and writes tags.
        for (const AccessCase& c : cases) {
            // The name and attributes go into the XML unescaped, so a case must supply well-formed
            // attributes and must not repeat one that is already written here.
            sessions += "<Session Name=\"" + c.name + "\" Direction=\"PUB\" Broker=\"" + c.broker + "\" Topic=\"out/"
                + c.name + "\" QoS=\"1\" PublishMode=\"0\" " + c.sessionAttrs + "/>";
            tags += "<Tag Session=\"" + c.name + "\" JSONPath=\"v\"/>";
        }
        startDriver("<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>"
                + tags + "</Tags></Options>",
            static_cast<int>(cases.size()));
    }

    // An accepted session connects and its publish reaches the observer; a
    // refused one spends its whole connect wait, fails over and never connects.
    void expectOutcome(const AccessCase& c, int index, TestClient& observer, const std::string& uri)
    {
        SCOPED_TRACE(c.name);
        if (!c.accepted) {
            EXPECT_TRUE(log_->waitFor("[Session " + c.name + "] connect timeout on " + uri + " \u2014 failover", 20s));
            // This means something only after the timeout line has appeared, because the session
            // has then had its whole wait in which to connect.
            EXPECT_EQ(log_->count(connectedLine(c.name)), 0u);
            EXPECT_GE(log_->count("[Session " + c.name + "] connect failed rc="), 1u);
            EXPECT_EQ(g_sessions[index].publishCount.load(), 0u);
            return;
        }
        ASSERT_TRUE(log_->waitFor(connectedLine(c.name), 10s));
        // Each case writes its own number: case 0 writes 1 and expects {"v":1}, case 3 writes 4
        // and expects {"v":4}. A payload from another session would therefore not match.
        ExternTagData d { static_cast<double>(index + 1), 0, 0 };
        ASSERT_EQ(driver_.writeTag(index, &d), 0);
        const auto got = observer.waitForTopic("out/" + c.name, 5s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, "{\"v\":" + std::to_string(index + 1) + "}");
        EXPECT_EQ(log_->count("[Session " + c.name + "] connect timeout"), 0u);
        // Exactly one attempt shows that the session got in at the first try. The full line also
        // pins the scheme, host and port in use and the client id, which has to equal the session
        // name.
        EXPECT_EQ(log_->count("[Session " + c.name + "] connecting to " + uri + " (clientId=" + c.name + ")"), 1u);
    }
};

TEST_F(SessionAccess, PasswordDecidesAdmission)
{
    BrokerOptions opts;
    opts.passwordAuth = true;
    opts.user = "alice";
    opts.password = "s3cret";
    MosquittoBroker broker(opts);
    ClientOptions login;
    login.user = "alice";
    login.password = "s3cret";
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uri(), "observer", login)) << observer.lastError();
    // Subscribed before the driver starts, so no session can publish ahead of the subscription.
    ASSERT_TRUE(observer.subscribe("out/#", 1));

    // Each refused row departs from the right login in one way: a password one character short
    // (s3cre for s3cret), no credentials, a user without a password, and an unknown user with a
    // valid password.
    const std::vector<AccessCase> cases = {
        { "right", "B", "Username=\"alice\" Password=\"s3cret\"", true },
        { "wrong", "B", "Username=\"alice\" Password=\"s3cre\"", false },
        { "nouser", "B", "", false },
        { "nopass", "B", "Username=\"alice\"", false },
        { "stranger", "B", "Username=\"bob\" Password=\"s3cret\"", false },
    };
    startCases(cases, brokerXml("B", broker.port()));
    for (size_t i = 0; i < cases.size(); ++i)
        expectOutcome(cases[i], static_cast<int>(i), observer, broker.uri());
    // The broker's refusal: "not authorised".
    for (const AccessCase& c : cases) {
        if (c.accepted)
            continue;
        // expectOutcome accepts any rc; here the reason is pinned. The newline ends the match, so
        // rc=5 cannot be satisfied by a longer code such as rc=50.
        EXPECT_GE(log_->count("[Session " + c.name + "] connect failed rc=5\n"), 1u) << c.name;
    }
}

class SessionTls : public SessionAccess
{
protected:
    TestCerts certs_;

    static std::string tlsBroker(const std::string& name, int port, const std::string& attrs)
    {
        return "<Broker Name=\"" + name + "\" Host=\"localhost\" Port=\"" + std::to_string(port)
            + "\" ReconnectInterval=\"1\" " + attrs + "/>";
    }

    BrokerOptions serverOptions(const CertFiles& server)
    {
        BrokerOptions o;
        o.tls = true;
        o.caFile = certs_.caFile();
        o.certFile = server.cert;
        o.keyFile = server.key;
        return o;
    }
};

TEST_F(SessionTls, ServerCertificateAndHostNameAreVerified)
{
    MosquittoBroker good(serverOptions(certs_.server()));
    MosquittoBroker wrongHost(serverOptions(certs_.makeWrongHostServerCert()));
    const CertFiles stranger = certs_.makeAuthority("stranger");
    ClientOptions trust;
    trust.caFile = certs_.caFile();
    TestClient observer;
    ASSERT_TRUE(observer.connect(good.uriLocalhost(), "observer", trust)) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("out/#", 1));
    // The wrong-host broker serves TLS; only the name check can refuse it.
    ClientOptions unchecked;
    unchecked.verifyServer = false;
    TestClient probe;
    ASSERT_TRUE(probe.connect(wrongHost.uriLocalhost(), "probe", unchecked)) << probe.lastError();
    probe.disconnect();

    const std::string ca = "CaCert=\"" + certs_.caFile() + "\"";
    // Four of the five entries lead to the same port of the good broker and differ only in the
    // client's TLS settings, so those settings alone decide between acceptance and refusal there.
    const std::string brokers = tlsBroker("T", good.port(), "TLSEnable=\"1\" " + ca)
        + tlsBroker("Tbare", good.port(), "TLSEnable=\"1\"")
        + tlsBroker("Tother", good.port(), "TLSEnable=\"1\" CaCert=\"" + stranger.cert + "\"")
        + tlsBroker("Tplain", good.port(), "TLSEnable=\"0\"")
        + tlsBroker("W", wrongHost.port(), "TLSEnable=\"1\" " + ca);
    const std::vector<AccessCase> cases = {
        { "trusted", "T", "", true },
        { "untrusted", "Tbare", "", false },
        { "foreignca", "Tother", "", false },
        // The session's own settings win over its broker's.
        { "ownca", "Tother", "CaCert=\"" + certs_.caFile() + "\" TLSEnable=\"1\"", true },
        { "owntls", "Tplain", "TLSEnable=\"1\" " + ca, true },
        { "plaintext", "Tplain", "", false },
        { "wronghost", "W", "", false },
    };
    startCases(cases, brokers);
    const std::string sslGood = "ssl://localhost:" + std::to_string(good.port());
    for (size_t i = 0; i < cases.size(); ++i) {
        const AccessCase& c = cases[i];
        // The name, not the broker, picks the tcp address: owntls and plaintext both use Tplain,
        // but owntls turns TLS on itself and must be logged with ssl.
        const std::string uri = c.broker == "W" ? "ssl://localhost:" + std::to_string(wrongHost.port())
            : c.name == "plaintext"             ? "tcp://localhost:" + std::to_string(good.port())
                                                : sslGood;
        expectOutcome(c, static_cast<int>(i), observer, uri);
    }
    EXPECT_EQ(log_->count("[Session owntls] connecting to " + sslGood + " (clientId=owntls)"), 1u);
}

TEST_F(SessionTls, ClientCertificateWhenTheBrokerRequiresOne)
{
    BrokerOptions o = serverOptions(certs_.server());
    o.requireClientCert = true;
    MosquittoBroker broker(o);
    // The pair itself is usable; the only thing wrong with it is an issuer outside the broker's CA
    // file.
    const CertFiles foreignClient = certs_.makeClientCert("foreign", certs_.makeAuthority("elsewhere"));
    ClientOptions mutual;
    mutual.caFile = certs_.caFile();
    mutual.certFile = certs_.client().cert;
    mutual.keyFile = certs_.client().key;
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uriLocalhost(), "observer", mutual)) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("out/#", 1));

    const std::string ca = "TLSEnable=\"1\" CaCert=\"" + certs_.caFile() + "\"";
    const std::string withCert
        = ca + " ClientCert=\"" + certs_.client().cert + "\" ClientKey=\"" + certs_.client().key + "\"";
    // M carries the client pair in the broker entry, while Mbare holds only the CA and leaves its
    // sessions to bring a certificate or fail.
    const std::string brokers = tlsBroker("M", broker.port(), withCert) + tlsBroker("Mbare", broker.port(), ca);
    // owncert passes a bundle without ClientKey, so that one file has to supply both certificate
    // and key. It names no CaCert either, and can verify the server only through the one in Mbare:
    // session settings override single attributes, not the whole entry.
    const std::vector<AccessCase> cases = {
        { "withcert", "M", "", true },
        { "nocert", "Mbare", "", false },
        { "owncert", "Mbare", "TLSEnable=\"1\" ClientCert=\"" + certs_.clientBundle() + "\"", true },
        { "foreigncert", "Mbare",
            "TLSEnable=\"1\" ClientCert=\"" + foreignClient.cert + "\" ClientKey=\"" + foreignClient.key + "\"",
            false },
    };
    startCases(cases, brokers);
    const std::string uri = "ssl://localhost:" + std::to_string(broker.port());
    for (size_t i = 0; i < cases.size(); ++i)
        expectOutcome(cases[i], static_cast<int>(i), observer, uri);
}

} // namespace
