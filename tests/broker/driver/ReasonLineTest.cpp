// Why a connection failed, in the log: after the fixed "connect failed
// rc=N" line comes a line with the client library's message and what N
// means; OpenSSL's own errors come through the library's SSL error callback;
// a certificate file that cannot be read is named at load. The same bare
// "rc=-1" used to stand for a closed port, a missing CA file, a host-name
// mismatch and plaintext to a TLS port alike.
//
// Every row is a session of its own in one driver run, so that the refused
// ones spend their connect waits side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverFixture.h"
#include "support/MosquittoBroker.h"
#include "support/TestCerts.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

struct Row {
    std::string name; // session name and client id
    std::string broker; // broker entry
    std::string sessionAttrs; // further attributes of the session
    std::string failedLine; // the fixed line, from "connect failed"
    std::vector<std::string> reasons; // texts of the lines that say why, each in a line of this session's
};

std::string line(const std::string& session, const std::string& text) { return "[Session " + session + "] " + text; }

std::string brokerEntry(const std::string& name, const std::string& host, int port, const std::string& attrs = "")
{
    return "<Broker Name=\"" + name + "\" Host=\"" + host + "\" Port=\"" + std::to_string(port)
        + "\" ReconnectInterval=\"1\" " + attrs + "/>";
}

class ReasonLines : public DriverFixture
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

    // Whether one line of the log holds both texts.
    bool lineWith(const std::string& first, const std::string& second) const
    {
        const std::string text = log_->text();
        for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) {
            const size_t begin = text.rfind('\n', at) + 1;
            const size_t end = text.find('\n', at);
            if (text.substr(begin, end - begin).find(second) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(ReasonLines, EachRefusalSaysWhy)
{
    MosquittoBroker tls(tlsBroker(certs_.server()));
    MosquittoBroker wrongHost(tlsBroker(certs_.makeWrongHostServerCert()));
    MosquittoBroker selfSigned(tlsBroker(certs_.makeSelfSignedServerCert()));
    BrokerOptions auth;
    auth.passwordAuth = true;
    auth.user = "alice";
    auth.password = "right";
    MosquittoBroker password(auth);
    MosquittoBroker plain;
    BrokerOptions closedOptions;
    closedOptions.startNow = false;
    MosquittoBroker closed(closedOptions); // a free port nothing listens on
    ASSERT_TRUE(tls.isRunning() && wrongHost.isRunning() && selfSigned.isRunning() && password.isRunning()
        && plain.isRunning());

    const std::string missing = certs_.dir() + "/no-such-dir/ca.pem";
    const std::string ca = "TLSEnable=\"1\" CaCert=\"" + certs_.caFile() + "\"";
    const std::string brokers = brokerEntry("closed", "127.0.0.1", closed.port())
        + brokerEntry("auth", "127.0.0.1", password.port())
        + brokerEntry("noca", "localhost", tls.port(), "TLSEnable=\"1\" CaCert=\"" + missing + "\"")
        + brokerEntry("host", "localhost", wrongHost.port(), ca) + brokerEntry("plaintotls", "127.0.0.1", tls.port())
        + brokerEntry("untrusted", "localhost", selfSigned.port(), ca)
        + brokerEntry("tlstoplain", "localhost", plain.port(), ca);
    const std::string failed = "connect failed rc=-1";
    const std::string kTlsHint = "the broker's certificate does not name Host, or the port does not speak TLS";
    const std::string noConnection = "rc=-1: no MQTT connection came about";
    // The library gives the same "TCP/TLS connect failure" for a closed port,
    // a certificate for another host name and a port that speaks no TLS;
    // OpenSSL has something to say only where its own checks fail.
    const std::vector<Row> rows = {
        { "closedport", "closed", "", failed, { "reason: TCP/TLS connect failure; " + noConnection } },
        { "badpassword", "auth", "Username=\"alice\" Password=\"wrong\"", "connect failed rc=5",
            { "; rc=5: not authorized" } },
        { "missingca", "noca", "", failed,
            { "CaCert '" + missing
                    + "' cannot be read (No such file or directory): TLS connections to broker 'noca' fail",
                "TLS: BIO routines, BIO_new_file: no such file" } },
        { "untrusted", "untrusted", "", failed, { "TLS: SSL routines", "certificate verify failed", noConnection } },
        { "hostmismatch", "host", "", failed, { noConnection, kTlsHint } },
        { "plaintotls", "plaintotls", "", failed, { noConnection } },
        { "tlstoplain", "tlstoplain", "", failed, { noConnection, kTlsHint } },
    };
    std::string sessions;
    std::string tags;
    for (const Row& r : rows) {
        sessions += "<Session Name=\"" + r.name + "\" Direction=\"SUB\" Broker=\"" + r.broker + "\" Topic=\"in/"
            + r.name + "\" " + r.sessionAttrs + "/>";
        tags += "<Tag Session=\"" + r.name + "\" JSONPath=\"v\"/>";
    }
    startDriver("<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>"
            + tags + "</Tags></Options>",
        static_cast<int>(rows.size()));

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(log_->waitFor(line(r.name, r.failedLine), 15s)) << log_->text();
        // The reason lines follow the fixed one from the same callback, a
        // moment later.
        for (const std::string& reason : r.reasons)
            EXPECT_TRUE(waitUntil([&] { return lineWith(line(r.name, ""), reason); }, 5s)) << reason << "\n"
                                                                                           << log_->text();
        // The fixed line is followed by its reason line.
        const std::string text = log_->text();
        const size_t at = text.find(line(r.name, r.failedLine));
        const size_t next = text.find('\n', at) + 1;
        EXPECT_NE(text.find(line(r.name, "reason: "), next), std::string::npos);
    }
    // The TLS hint is for TLS attempts only.
    for (const char* plainSession : { "closedport", "plaintotls" })
        EXPECT_FALSE(lineWith(line(plainSession, ""), kTlsHint)) << plainSession;
    // No password ever reaches the log.
    EXPECT_EQ(log_->text().find("wrong"), std::string::npos);
}

} // namespace
