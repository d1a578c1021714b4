// The broker test support against real mosquitto brokers: the later broker
// tests rely on these fixtures behaving exactly as their names say.
#include "support/MosquittoBroker.h"
#include "support/Process.h"
#include "support/TestCerts.h"
#include "support/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

using namespace brokertest;
using namespace std::chrono_literals;

namespace
{

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but was
// not waited for still exists, so true also means that it was reaped.
bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Holds 127.0.0.1:port in the listening state, so nobody else can bind it.
class PortBlocker
{
public:
    // SOCK_CLOEXEC keeps the socket out of programs the test starts; a broker that inherited it
    // would hold the port open after this object is destroyed.
    explicit PortBlocker(int port)
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The chain stops at the first failing step and leaves listening_ false. The constructor
        // reports nothing itself, so a test must check listening() before it relies on the port
        // being taken.
        listening_
            = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 4) == 0;
    }
    ~PortBlocker()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};

// Options for a client that checks the server against this one CA file; the other fields keep
// their defaults.
ClientOptions trusting(const std::string& caFile)
{
    ClientOptions options;
    options.caFile = caFile;
    return options;
}

// caFile is the CA the broker is given, not the one a client trusts. The tests that check only the
// server certificate leave it empty.
BrokerOptions tlsBroker(const CertFiles& serverCert, const std::string& caFile = "")
{
    BrokerOptions options;
    options.tls = true;
    options.caFile = caFile;
    options.certFile = serverCert.cert;
    options.keyFile = serverCert.key;
    return options;
}

} // namespace

// ---------------------------------------------------------------- plain broker

TEST(PlainBroker, RoundTripKeepsBinaryPayloadQosAndRetainFlag)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.isRunning());
    EXPECT_EQ(broker.uri(), "tcp://127.0.0.1:" + std::to_string(broker.port()));

    TestClient publisher;
    ASSERT_TRUE(publisher.connect(broker.uri(), "pub")) << publisher.lastError();
    const std::string retainedPayload("kept", 4);
    // Published before the subscriber exists, so the message can reach it only from the broker's
    // retained store, which is why it arrives with the retain flag set.
    ASSERT_TRUE(publisher.publish("test/retained", retainedPayload, 1, true)) << publisher.lastError();

    TestClient subscriber;
    // The publisher came in by IP address and this client by host name, so the round trip also
    // shows that both URIs lead to the same broker.
    ASSERT_TRUE(subscriber.connect(broker.uriLocalhost(), "sub")) << subscriber.lastError();
    ASSERT_TRUE(subscriber.subscribe("test/#", 1)) << subscriber.lastError();
    const auto retained = subscriber.waitForTopic("test/retained", 10s);
    ASSERT_TRUE(retained.has_value());
    EXPECT_TRUE(retained->retained);
    EXPECT_EQ(retained->payload, retainedPayload);

    // The explicit length is needed because the first byte is a null, which would otherwise end
    // the string at once. The literal is split after \xff because A is a hex digit and would be
    // read as part of that escape. The bytes are 00 01 00 ff 41 00, six in all.
    const std::string binary("\x00\x01\x00\xff"
                             "A\x00",
        6);
    ASSERT_TRUE(publisher.publish("test/binary", binary, 1)) << publisher.lastError();
    const auto got = subscriber.waitForTopic("test/binary", 10s);
    ASSERT_TRUE(got.has_value()) << broker.logText();
    EXPECT_EQ(got->payload.size(), 6u);
    EXPECT_EQ(got->payload, binary);
    EXPECT_EQ(got->qos, 1);
    // The subscription already existed, so this is a live delivery and not a copy from the
    // retained store.
    EXPECT_FALSE(got->retained);

    subscriber.clear();
    EXPECT_TRUE(subscriber.messages().empty());
    EXPECT_TRUE(subscriber.disconnect());
    EXPECT_FALSE(subscriber.isConnected());
    // Even at QoS 0, where no acknowledgement is expected, a publish on a closed connection has to
    // report failure.
    EXPECT_FALSE(subscriber.publish("test/binary", binary, 0));
}

// ------------------------------------------------------------- password broker

TEST(PasswordBroker, AcceptsOnlyTheConfiguredAccount)
{
    BrokerOptions options;
    options.passwordAuth = true;
    options.user = "alice";
    // The password contains a space, and the wrong password in the table is the part before it. A
    // setup that cut the password at the space would therefore accept the wrong one and fail the
    // test.
    options.password = "s3cret pass";
    MosquittoBroker broker(options);

    struct Case {
        const char* name;
        std::string user;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        { "right password", "alice", "s3cret pass", true },
        { "wrong password", "alice", "s3cret", false },
        { "unknown user", "bob", "s3cret pass", false },
        { "anonymous", "", "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions credentials;
        credentials.user = c.user;
        credentials.password = c.password;
        TestClient client;
        // The id is never empty, not even for the anonymous case, where it is just the prefix. The
        // refusal there cannot be blamed on an empty client id.
        EXPECT_EQ(client.connect(broker.uri(), std::string("pw-") + c.user, credentials), c.accepted)
            << client.lastError();
        EXPECT_EQ(client.isConnected(), c.accepted);
        if (!c.accepted) {
            EXPECT_NE(client.lastCode(), 0);
        }
    }
}

// ----------------------------------------------------------------- TLS brokers

class TlsBrokerTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so no test sees certificates made by
    // another. The member lives until the test body has ended, which the lambdas capturing `this`
    // below depend on.
    TestCerts certs;
};

TEST_F(TlsBrokerTest, ServerCertificateIsTrustedOnlyThroughItsCa)
{
    MosquittoBroker broker(tlsBroker(certs.server()));
    EXPECT_EQ(broker.uri(), "ssl://127.0.0.1:" + std::to_string(broker.port()));
    // A real authority that did not sign the server's certificate, so the case using it differs
    // from the first one only in the trusted CA.
    const CertFiles otherCa = certs.makeAuthority("other-ca");

    struct Case {
        const char* name;
        std::string uri;
        ClientOptions options;
        bool connects;
    };
    ClientOptions unchecked;
    unchecked.verifyServer = false;
    // The first two cases need a server certificate that covers both the address and the host
    // name. The last one uses the right port with the wrong scheme: the listener expects a TLS
    // handshake and gets a plain MQTT packet.
    const Case cases[] = {
        { "our CA, IP address", broker.uri(), trusting(certs.caFile()), true },
        { "our CA, host name", broker.uriLocalhost(), trusting(certs.caFile()), true },
        { "system trust only", broker.uri(), ClientOptions {}, false },
        { "unrelated CA", broker.uri(), trusting(otherCa.cert), false },
        { "no verification", broker.uri(), unchecked, true },
        { "plain TCP to the TLS port", "tcp://127.0.0.1:" + std::to_string(broker.port()), ClientOptions {}, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        EXPECT_EQ(client.connect(c.uri, "tls-client", c.options), c.connects) << client.lastError();
    }
}

// Every faulty server certificate is refused by a verifying client that
// trusts our CA, yet the same broker is reachable without verification, so
// the refusal comes from the certificate and not from a broken broker.
TEST_F(TlsBrokerTest, FaultyServerCertificatesFailVerificationOnly)
{
    struct Case {
        const char* name;
        // A function instead of a finished certificate, so each one is made in its own turn of the
        // loop and a failure while making it falls under that case's trace.
        std::function<CertFiles()> make;
    };
    const Case cases[] = {
        { "wrong host name", [this] { return certs.makeWrongHostServerCert(); } },
        { "expired", [this] { return certs.makeExpiredServerCert(); } },
        { "self-signed", [this] { return certs.makeSelfSignedServerCert(); } },
        { "signed by an unrelated CA",
            [this] {
                // The names match what the client connects to, which leaves the unknown signer as
                // the only fault.
                return certs.makeServerCert(
                    "localhost", "DNS:localhost, IP:127.0.0.1", certs.makeAuthority("stranger-ca"));
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One broker per certificate, since the certificate is part of the options it is
        // constructed with.
        MosquittoBroker broker(tlsBroker(c.make()));
        TestClient verifying;
        // Connects by host name, the name that the wrong-host certificate has to fail against.
        EXPECT_FALSE(verifying.connect(broker.uriLocalhost(), "verifying", trusting(certs.caFile())));
        ClientOptions unchecked;
        unchecked.verifyServer = false;
        TestClient lenient;
        EXPECT_TRUE(lenient.connect(broker.uriLocalhost(), "lenient", unchecked)) << lenient.lastError();
    }
}

TEST_F(TlsBrokerTest, RequiredClientCertificateMustComeFromTheBrokersCa)
{
    // The same CA serves both directions here: clients use it to check the server, and the broker
    // uses it to check clients.
    BrokerOptions options = tlsBroker(certs.server(), certs.caFile());
    options.requireClientCert = true;
    MosquittoBroker broker(options);
    const CertFiles strangerCa = certs.makeAuthority("stranger-ca");
    // Comes with its own matching key, so the broker has only the issuer to object to.
    const CertFiles strangerClient = certs.makeClientCert("stranger", strangerCa);

    // The inner `options` is a ClientOptions and hides the broker's options of the same name. An
    // empty keyFile goes with a bundle, whose single file holds both certificate and key.
    auto withCert = [this](const std::string& certFile, const std::string& keyFile) {
        ClientOptions options = trusting(certs.caFile());
        options.certFile = certFile;
        options.keyFile = keyFile;
        return options;
    };
    struct Case {
        const char* name;
        ClientOptions options;
        bool connects;
    };
    const Case cases[] = {
        { "cert and key files", withCert(certs.client().cert, certs.client().key), true },
        { "cert and key in one file", withCert(certs.clientBundle(), ""), true },
        { "no client certificate", trusting(certs.caFile()), false },
        { "certificate of another CA", withCert(strangerClient.cert, strangerClient.key), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        const bool connected = client.connect(broker.uri(), "cert-client", c.options);
        // A refused certificate may surface after the handshake as a dropped
        // connection instead of a connect failure (TLS 1.3 sends it late).
        const bool stayed = connected && client.subscribe("probe", 0);
        EXPECT_EQ(stayed, c.connects) << client.lastError();
    }
}

// ------------------------------------------------------------------ lifecycle

TEST(BrokerLifecycle, RestartKeepsThePortAndEndsOnlyItsOwnProcess)
{
    MosquittoBroker broker;
    const int port = broker.port();
    const pid_t firstPid = broker.pid();
    TestClient client;
    ASSERT_TRUE(client.connect(broker.uri(), "restarted")) << client.lastError();

    ASSERT_TRUE(broker.restart()) << broker.lastError() << broker.logText();
    EXPECT_EQ(broker.port(), port);
    EXPECT_NE(broker.pid(), firstPid);
    // Checked without waiting, so restart() must have ended and reaped the old process before it
    // returned.
    EXPECT_TRUE(processGone(firstPid));
    // The client has to notice the loss before it connects again with the same object and id; the
    // wait keeps the two connections apart.
    EXPECT_TRUE(client.waitForConnectionLost(10s));
    ASSERT_TRUE(client.connect(broker.uri(), "restarted")) << client.lastError();

    const pid_t secondPid = broker.pid();
    // Unlike restart(), this leaves the broker down, so the refused port can be observed before
    // start() brings it back on the same number.
    broker.kill();
    EXPECT_FALSE(broker.isRunning());
    EXPECT_TRUE(processGone(secondPid));
    EXPECT_FALSE(tcpPortAccepts(port));
    ASSERT_TRUE(broker.start()) << broker.lastError();
    EXPECT_EQ(broker.port(), port);
    // A fresh client, because the first one may not have noticed yet that the kill cut its
    // connection.
    TestClient again;
    EXPECT_TRUE(again.connect(broker.uri(), "again")) << again.lastError();
}

TEST(BrokerLifecycle, DestructorStopsTheBrokerAndRemovesItsFolder)
{
    // Declared outside the block because they are needed after the broker object is gone.
    pid_t pid = -1;
    std::string dir;
    int port = 0;
    {
        MosquittoBroker broker;
        pid = broker.pid();
        dir = broker.dir();
        port = broker.port();
        ASSERT_TRUE(std::filesystem::exists(dir + "/mosquitto.conf"));
        EXPECT_NE(broker.logText().find("mosquitto version"), std::string::npos) << broker.logText();
    }
    // Nothing waits here, so the destructor itself must finish the whole job: process reaped,
    // folder deleted, port closed.
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(tcpPortAccepts(port));
}

TEST(BrokerLifecycle, StartMovesToAnotherPortWhenThePickedOneIsTaken)
{
    BrokerOptions options;
    // With startNow off the constructor picks a port but runs nothing on it, which leaves a gap in
    // which the blocker can take it.
    options.startNow = false;
    MosquittoBroker broker(options);
    const int picked = broker.port();
    PortBlocker blocker(picked);
    ASSERT_TRUE(blocker.listening());

    ASSERT_TRUE(broker.start()) << broker.lastError() << broker.logText();
    // Moving is allowed because the options named no port; the next test shows that a requested
    // port is not exchanged for another.
    EXPECT_NE(broker.port(), picked);
    TestClient client;
    EXPECT_TRUE(client.connect(broker.uri(), "moved")) << client.lastError();
}

TEST(BrokerLifecycle, FailedStartLeavesNoProcess)
{
    const int port = freeLoopbackPort();
    PortBlocker blocker(port);
    ASSERT_TRUE(blocker.listening());
    BrokerOptions fixedPort;
    fixedPort.port = port;
    // This broker starts inside its constructor, where a failed start can only surface as an
    // exception. The blocker still holds the port at this point.
    EXPECT_THROW(MosquittoBroker { fixedPort }, std::runtime_error);

    BrokerOptions missingCert;
    missingCert.tls = true;
    missingCert.certFile = "/nonexistent/server.crt";
    missingCert.keyFile = "/nonexistent/server.key";
    // Starting separately turns the failure into a false result and keeps the object alive, so its
    // state can be examined afterwards.
    missingCert.startNow = false;
    MosquittoBroker broker(missingCert);
    EXPECT_FALSE(broker.start());
    EXPECT_FALSE(broker.isRunning());
    // -1 means no process. It must not be passed on to kill(), which takes -1 as every process the
    // caller may signal.
    EXPECT_EQ(broker.pid(), -1);
    EXPECT_FALSE(broker.lastError().empty());
}

TEST(BrokerLifecycle, FrozenBrokerAnswersNothingUntilThawed)
{
    MosquittoBroker broker;
    broker.freeze();
    ClientOptions quick;
    // Bounds the attempt against the frozen broker, which would otherwise last for the default
    // timeout. The same limit applies after the thaw.
    quick.connectTimeout = 2s;
    TestClient client;
    EXPECT_FALSE(client.connect(broker.uri(), "frozen", quick));
    broker.thaw();
    // Same client, id and options as in the failed attempt, so the freeze is the only difference
    // between the two.
    EXPECT_TRUE(client.connect(broker.uri(), "frozen", quick)) << client.lastError();
}

// ---------------------------------------------------------------- persistence

// A QoS 1 message queued for an offline durable subscriber survives a
// SIGTERM restart only on a persistent broker.
TEST(BrokerPersistence, QueuedMessageForDurableSubscriberSurvivesRestart)
{
    // The second round is the control: if the message arrived there too, its survival in the first
    // would say nothing about persistence.
    for (const bool persistent : { true, false }) {
        SCOPED_TRACE(persistent ? "persistent" : "not persistent");
        BrokerOptions options;
        options.persistent = persistent;
        MosquittoBroker broker(options);

        ClientOptions durable;
        // A durable session needs both a cleared clean-session flag and an unchanged client id.
        // Together they make the broker keep the subscription and its queue while the client is
        // away.
        durable.cleanSession = false;
        TestClient subscriber;
        ASSERT_TRUE(subscriber.connect(broker.uri(), "durable-sub", durable)) << subscriber.lastError();
        ASSERT_TRUE(subscriber.subscribe("queued/topic", 1)) << subscriber.lastError();
        // Must come before the publish; a connected subscriber would get the message at once and
        // nothing would be left in the queue.
        ASSERT_TRUE(subscriber.disconnect());

        TestClient publisher;
        ASSERT_TRUE(publisher.connect(broker.uri(), "publisher")) << publisher.lastError();
        // Five bytes, a null and four more make 10. Without the length the string would end at the
        // null, and a payload cut there would go unnoticed.
        const std::string payload("while\0away", 10);
        ASSERT_TRUE(publisher.publish("queued/topic", payload, 1)) << publisher.lastError();
        ASSERT_TRUE(publisher.disconnect());

        ASSERT_TRUE(broker.restart()) << broker.lastError() << broker.logText();
        if (persistent) {
            EXPECT_TRUE(std::filesystem::exists(broker.dir() + "/mosquitto.db"));
        }
        // There is no second subscribe, so the message can arrive only if the broker restored the
        // session along with its queue.
        ASSERT_TRUE(subscriber.connect(broker.uri(), "durable-sub", durable)) << subscriber.lastError();
        // The persistent round returns as soon as the message comes, within 10 s. The other round
        // expects nothing and waits out its full 2 s, hence the shorter limit.
        const auto got = subscriber.waitForTopic("queued/topic", persistent ? 10s : 2s);
        EXPECT_EQ(got.has_value(), persistent) << broker.logText();
        if (got) {
            EXPECT_EQ(got->payload, payload);
            EXPECT_EQ(got->qos, 1);
        }
    }
}

// ---------------------------------------------------------------- commands

TEST(RunCommand, CollectsOutputAndExitStatusAndEnforcesItsBound)
{
    // Writes to both output streams and exits with an unusual status, so a lost stream or a status
    // flattened to 0 or 1 would show.
    const CommandResult done = runCommand({ "sh", "-c", "echo out; echo err >&2; exit 3" }, 10s);
    EXPECT_FALSE(done.timedOut);
    EXPECT_EQ(done.exitCode, 3);
    EXPECT_NE(done.output.find("out"), std::string::npos);
    EXPECT_NE(done.output.find("err"), std::string::npos);

    // The command would run for 30 s against a bound of 200 ms. A timed-out command has no exit
    // status of its own and reports -1.
    const CommandResult hung = runCommand({ "sleep", "30" }, 200ms);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.exitCode, -1);

    // A program that cannot be run yields 127, the shell's convention for a command not found, and
    // not a timeout or an exception.
    EXPECT_EQ(runCommand({ "/nonexistent/program" }, 10s).exitCode, 127);
}

TEST(RunCommand, CommandLineClientsReachTheBroker)
{
    MosquittoBroker broker;
    const std::string port = std::to_string(broker.port());
    TestClient subscriber;
    ASSERT_TRUE(subscriber.connect(broker.uri(), "cli-watch"));
    // Has to precede the publish: the command below sends without the retain option, so a later
    // subscriber would never see the message.
    ASSERT_TRUE(subscriber.subscribe("cli/topic", 0));
    const CommandResult pub
        = runCommand({ "mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "cli/topic", "-m", "from cli" }, 20s);
    // Exit status 0 speaks only for the command-line client; the wait below proves that the
    // message went through the broker.
    ASSERT_EQ(pub.exitCode, 0) << pub.output;
    const auto got = subscriber.waitForTopic("cli/topic", 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "from cli");
}
