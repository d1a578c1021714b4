// TLS set-ups the driver must refuse, certificate files it cannot read (the
// session then fails over to its plain secondary), and connect settings the
// client library refuses before anything goes on the wire.
//
// Every row is a session of its own in one driver run, so that the refused
// ones spend their connect waits side by side.
#include <gtest/gtest.h>

#include <string>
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

enum class Outcome { Accepted, Refused, FailsOver };

struct Row {
    std::string name; // session name, client id and topic out/<name>
    std::string broker; // its primary broker entry
    int port; // the primary's port, reached as ssl://localhost:<port>
    Outcome outcome;
    std::string sessionAttrs = "";
};

std::string line(const std::string& session, const std::string& text) { return "[Session " + session + "] " + text; }

std::string connectedLine(const std::string& session) { return line(session, "connected to broker"); }

std::string timeoutLine(const std::string& session, const std::string& uri)
{
    return line(session, "connect timeout on " + uri + " \u2014 failover");
}

std::string connectingLine(const std::string& session, const std::string& uri)
{
    return line(session, "connecting to " + uri + " (clientId=" + session + ")");
}

std::string brokerEntry(const std::string& name, const std::string& host, int port, const std::string& attrs)
{
    return "<Broker Name=\"" + name + "\" Host=\"" + host + "\" Port=\"" + std::to_string(port)
        + "\" ReconnectInterval=\"1\" " + attrs + "/>";
}

// One PUB session per row in publish mode 0 with one tag each: tag i is row i's.
std::string rowsConfig(const std::vector<Row>& rows, const std::string& brokers)
{
    std::string sessions;
    std::string tags;
    for (const Row& r : rows) {
        sessions += "<Session Name=\"" + r.name + "\" Direction=\"PUB\" Broker=\"" + r.broker + "\" Topic=\"out/"
            + r.name + "\" QoS=\"1\" PublishMode=\"0\" " + r.sessionAttrs + "/>";
        tags += "<Tag Session=\"" + r.name + "\" JSONPath=\"v\"/>";
    }
    return "<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>" + tags
        + "</Tags></Options>";
}

class TlsTable : public DriverFixture
{
protected:
    TestCerts certs_;

    BrokerOptions tlsBroker(const CertFiles& server)
    {
        BrokerOptions o;
        o.tls = true;
        o.caFile = certs_.caFile();
        o.certFile = server.cert;
        o.keyFile = server.key;
        return o;
    }

    // Publishes row i's tag and waits for the observer to see it.
    void expectDelivered(int index, const std::string& name, TestClient& observer)
    {
        ExternTagData d { static_cast<double>(index + 1), 0, 0 };
        ASSERT_EQ(driver_.writeTag(index, &d), 0);
        const auto got = observer.waitForTopic("out/" + name, 5s);
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_EQ(got->payload, "{\"v\":" + std::to_string(index + 1) + "}");
    }
};

TEST_F(TlsTable, RefusedBrokersAndUnreadableCertificateFiles)
{
    MosquittoBroker good(tlsBroker(certs_.server()));
    MosquittoBroker expired(tlsBroker(certs_.makeExpiredServerCert()));
    const CertFiles selfSigned = certs_.makeSelfSignedServerCert();
    MosquittoBroker self(tlsBroker(selfSigned));
    MosquittoBroker plain;
    ASSERT_TRUE(good.isRunning() && expired.isRunning() && self.isRunning() && plain.isRunning());

    ClientOptions trustCa;
    trustCa.caFile = certs_.caFile();
    ClientOptions trustSelf;
    trustSelf.caFile = selfSigned.cert;
    TestClient goodObserver;
    TestClient selfObserver;
    TestClient plainObserver;
    ASSERT_TRUE(goodObserver.connect(good.uriLocalhost(), "observer", trustCa)) << goodObserver.lastError();
    ASSERT_TRUE(selfObserver.connect(self.uriLocalhost(), "observer", trustSelf)) << selfObserver.lastError();
    ASSERT_TRUE(plainObserver.connect(plain.uri(), "observer")) << plainObserver.lastError();
    for (TestClient* o : { &goodObserver, &selfObserver, &plainObserver })
        ASSERT_TRUE(o->subscribe("out/#", 1));
    // The expired broker serves TLS; only the validity check can refuse it.
    ClientOptions unchecked;
    unchecked.verifyServer = false;
    TestClient probe;
    ASSERT_TRUE(probe.connect(expired.uriLocalhost(), "probe", unchecked)) << probe.lastError();
    probe.disconnect();

    const std::string emptyFile = certs_.dir() + "/empty.pem";
    writeTextFile(emptyFile, "");
    const std::string missing = certs_.dir() + "/no-such-dir/missing.pem";
    const std::string ca = "TLSEnable=\"1\" CaCert=\"" + certs_.caFile() + "\"";
    auto secondaryOf = [&](const std::string& primary) {
        return brokerEntry(
            primary + "2", "127.0.0.1", plain.port(), "Role=\"SECONDARY\" FailoverOf=\"" + primary + "\"");
    };
    const std::string brokers = brokerEntry("G", "localhost", good.port(), ca)
        + brokerEntry("E", "localhost", expired.port(), ca)
        + brokerEntry("Sbare", "localhost", self.port(), "TLSEnable=\"1\"")
        + brokerEntry("Sown", "localhost", self.port(), "TLSEnable=\"1\" CaCert=\"" + selfSigned.cert + "\"")
        + brokerEntry("Mca", "localhost", good.port(), "TLSEnable=\"1\" CaCert=\"" + missing + "\"")
        + secondaryOf("Mca")
        + brokerEntry("Eca", "localhost", good.port(), "TLSEnable=\"1\" CaCert=\"" + emptyFile + "\"")
        + secondaryOf("Eca")
        + brokerEntry("Mcert", "localhost", good.port(),
            ca + " ClientCert=\"" + missing + "\" ClientKey=\"" + certs_.client().key + "\"")
        + secondaryOf("Mcert")
        + brokerEntry("Mkey", "localhost", good.port(),
            ca + " ClientCert=\"" + certs_.client().cert + "\" ClientKey=\"" + missing + "\"")
        + secondaryOf("Mkey");
    const std::vector<Row> rows = {
        { "control", "G", good.port(), Outcome::Accepted },
        { "expired", "E", expired.port(), Outcome::Refused },
        { "selfsigned", "Sbare", self.port(), Outcome::Refused },
        // The same broker is fine once its own certificate is the trust store.
        { "selftrusted", "Sown", self.port(), Outcome::Accepted },
        { "missingca", "Mca", good.port(), Outcome::FailsOver },
        { "emptyca", "Eca", good.port(), Outcome::FailsOver },
        { "missingcert", "Mcert", good.port(), Outcome::FailsOver },
        { "missingkey", "Mkey", good.port(), Outcome::FailsOver },
        // A session's own missing file overrides its broker's good one.
        { "ownmissingca", "G", good.port(), Outcome::Refused, "CaCert=\"" + missing + "\" TLSEnable=\"1\"" },
    };
    startDriver(rowsConfig(rows, brokers), static_cast<int>(rows.size()));

    const std::string secondaryUri = "tcp://127.0.0.1:" + std::to_string(plain.port());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        const std::string uri = "ssl://localhost:" + std::to_string(r.port);
        if (r.outcome == Outcome::Accepted) {
            ASSERT_TRUE(log_->waitFor(connectedLine(r.name), 10s));
            EXPECT_EQ(log_->count(line(r.name, "connect timeout")), 0u);
            EXPECT_EQ(log_->count(line(r.name, "connect failed")), 0u);
            expectDelivered(static_cast<int>(i), r.name, r.broker == "G" ? goodObserver : selfObserver);
            continue;
        }
        ASSERT_TRUE(log_->waitFor(timeoutLine(r.name, uri), 20s));
        EXPECT_GE(log_->count(line(r.name, "connect failed rc=")), 1u);
        if (r.outcome == Outcome::Refused) {
            EXPECT_EQ(log_->count(connectedLine(r.name)), 0u);
            EXPECT_EQ(g_sessions[i].publishCount.load(), 0u);
            continue;
        }
        ASSERT_TRUE(log_->waitFor(connectedLine(r.name), 10s));
        const std::string text = log_->text();
        const size_t timedOut = text.find(timeoutLine(r.name, uri));
        const size_t onSecondary = text.find(connectingLine(r.name, secondaryUri));
        ASSERT_NE(onSecondary, std::string::npos);
        EXPECT_LT(timedOut, onSecondary);
        EXPECT_LT(onSecondary, text.find(connectedLine(r.name)));
        EXPECT_EQ(log_->count(connectingLine(r.name, uri)), 1u);
        expectDelivered(static_cast<int>(i), r.name, plainObserver);
    }
    // By now every refused session has had more than its whole connect wait.
    for (const Row& r : rows) {
        if (r.outcome == Outcome::Refused) {
            EXPECT_EQ(log_->count(connectedLine(r.name)), 0u) << r.name;
        }
    }
}

// Settings that the client library refuses when the client is made or the
// connect is started: the attempt ends at once (no connect wait), is retried
// after the reconnect interval, and the broker never sees the client.
struct RefusalRow {
    std::string name; // session name; the client id unless ClientId is set
    std::string attrs;
    std::string expectedLine;
};

class ConnectRefusal : public DriverFixture
{
protected:
    size_t brokerLogCount(const MosquittoBroker& broker, const std::string& needle) const
    {
        const std::string t = broker.logText();
        size_t n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size()))
            ++n;
        return n;
    }
};

TEST_F(ConnectRefusal, InvalidSettingsNeverReachTheBroker)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning()) << broker.lastError();
    const std::vector<RefusalRow> rows = {
        { "willqos3", "LastWillTopic=\"w\" LastWillQos=\"3\"", "MQTTAsync_connect start failed rc=-9" },
        { "willqosneg", "LastWillTopic=\"w\" LastWillQos=\"-1\"", "MQTTAsync_connect start failed rc=-9" },
        { "baduser", "Username=\"\xC3\x28us\xFF\" Password=\"p\"", "MQTTAsync_connect start failed rc=-5" },
        { "badpassword", "Username=\"u\" Password=\"p\xC0\xAF\"", "MQTTAsync_connect start failed rc=-5" },
        { "badclientid", "ClientId=\"id\xFF\"",
            "MQTTAsync_create('tcp://127.0.0.1:" + std::to_string(broker.port()) + "') failed rc=-5" },
    };
    std::string sessions = "<Session Name=\"fine\" Direction=\"PUB\" Broker=\"B\" Topic=\"out/fine\" "
                           "LastWillTopic=\"w\" LastWillQos=\"2\" Username=\"us\xC3\xA9r\"/>";
    std::string tags = "<Tag Session=\"fine\" JSONPath=\"v\"/>";
    for (const RefusalRow& r : rows) {
        sessions += "<Session Name=\"" + r.name + "\" Direction=\"PUB\" Broker=\"B\" Topic=\"out/" + r.name + "\" "
            + r.attrs + "/>";
        tags += "<Tag Session=\"" + r.name + "\" JSONPath=\"v\"/>";
    }
    startDriver("<Options><BrokerList>" + brokerXml("B", broker.port()) + "</BrokerList><SessionList>" + sessions
            + "</SessionList><Tags>" + tags + "</Tags></Options>",
        static_cast<int>(rows.size()) + 1);
    // The same broker takes a valid will and a valid UTF-8 user name.
    ASSERT_TRUE(log_->waitFor(connectedLine("fine"), 10s));
    for (const RefusalRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Retried after the 1 s reconnect interval, each time refused again.
        EXPECT_TRUE(log_->waitFor(line(r.name, r.expectedLine), 10s, 2));
        EXPECT_EQ(log_->count(connectedLine(r.name)), 0u);
        EXPECT_EQ(log_->count(line(r.name, "connect timeout")), 0u);
        EXPECT_EQ(log_->count(line(r.name, "connect failed")), 0u);
    }
    EXPECT_EQ(brokerLogCount(broker, "New client connected"), 1u) << broker.logText();
    EXPECT_EQ(brokerLogCount(broker, " as fine "), 1u) << broker.logText();
}

} // namespace
