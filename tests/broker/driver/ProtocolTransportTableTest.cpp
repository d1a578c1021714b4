// The protocol versions 3.1.1 and 5 over plain TCP, TLS, WebSocket and
// secure WebSocket, each against a mosquitto listener configured for it,
// with the broker's user name, password and ACL in force: every row
// connects, publishes, subscribes and leaves its will when the broker drops
// it. Then the refusals a v5 broker explains with a reason code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverFixture.h"
#include "config/MqttGlobals.h"
#include "support/BrokerListeners.h"
#include "support/MosquittoBroker.h"
#include "support/TestCerts.h"
#include "support/TestClient.h"

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

namespace
{

const char* const kUser = "plant";
const char* const kPassword = "s3cret";

enum class Wire { Tcp, Tls, Ws, Wss };

struct Row {
    std::string name; // broker entry; sessions p<name> (PUB, with will) and s<name> (SUB)
    int version;
    Wire wire;
};

std::vector<Row> tableRows()
{
    std::vector<Row> rows;
    for (int version : { 4, 5 })
        for (auto [wire, word] : { std::pair { Wire::Tcp, "tcp" }, std::pair { Wire::Tls, "tls" },
                 std::pair { Wire::Ws, "ws" }, std::pair { Wire::Wss, "wss" } })
            rows.push_back({ std::string(word) + std::to_string(version), version, wire });
    return rows;
}

// One broker, four listeners, one account, an ACL that lets the account use
// the test's topics and nothing under secret/.
class ProtocolTable : public DriverFixture
{
protected:
    TestCerts certs_;
    TempDir aclDir_ { "acl" };
    int tlsPort_ = 0;
    int wsPort_ = 0;
    int wssPort_ = 0;

    BrokerOptions options()
    {
        BrokerOptions o;
        o.passwordAuth = true;
        o.user = kUser;
        o.password = kPassword;
        tlsPort_ = addTlsListener(o, certs_.server());
        wsPort_ = addWebSocketListener(o);
        wssPort_ = addWebSocketListener(o, &certs_.server());
        addAclFile(o, aclDir_,
            std::string("user ") + kUser
                + "\ntopic readwrite out/#\ntopic readwrite in/#\n"
                  "topic readwrite will/#\ntopic readwrite $SYS/#\n");
        return o;
    }

    std::string brokerEntry(const Row& r, int tcpPort) const
    {
        const bool tls = r.wire == Wire::Tls || r.wire == Wire::Wss;
        const bool ws = r.wire == Wire::Ws || r.wire == Wire::Wss;
        const int port = r.wire == Wire::Tls ? tlsPort_ : tcpPort;
        std::string e = "<Broker Name=\"" + r.name + "\" Host=\"localhost\" Port=\"" + std::to_string(port)
            + "\" ReconnectInterval=\"1\" ProtocolVersion=\"" + std::to_string(r.version) + "\"";
        if (tls)
            e += " TLSEnable=\"1\" CaCert=\"" + certs_.caFile() + "\"";
        if (ws)
            e += " Transport=\"WS\" WsPort=\"" + std::to_string(r.wire == Wire::Wss ? wssPort_ : wsPort_)
                + "\" WsPath=\"/mqtt\"";
        return e + "/>";
    }
};

// A line of the log holding both texts, in that order.
bool hasLineWith(const std::string& log, const std::string& first, const std::string& then)
{
    for (size_t p = log.find(first); p != std::string::npos; p = log.find(first, p + 1)) {
        const size_t end = log.find('\n', p);
        if (log.substr(p, end == std::string::npos ? end : end - p).find(then) != std::string::npos)
            return true;
    }
    return false;
}

std::string account() { return std::string(" Username=\"") + kUser + "\" Password=\"" + kPassword + "\""; }

TEST_F(ProtocolTable, EveryVersionOverEveryTransportConnectsPublishesSubscribesAndLeavesItsWill)
{
    MosquittoBroker broker(options());
    ClientOptions login;
    login.user = kUser;
    login.password = kPassword;
    TestClient observer;
    ASSERT_TRUE(observer.connect(broker.uri(), "observer", login)) << observer.lastError();
    ASSERT_TRUE(observer.subscribe("out/#", 1));
    ASSERT_TRUE(observer.subscribe("will/#", 1));

    const std::vector<Row> rows = tableRows();
    std::string brokers, sessions, tags;
    for (const Row& r : rows) {
        brokers += brokerEntry(r, broker.port());
        sessions += "<Session Name=\"p" + r.name + "\" Direction=\"PUB\" Broker=\"" + r.name + "\" Topic=\"out/"
            + r.name + "\" QoS=\"1\" PublishMode=\"0\" LastWillTopic=\"will/" + r.name
            + "\" LastWillPayload=\"gone\" LastWillQos=\"1\"" + account() + "/>";
        sessions += "<Session Name=\"s" + r.name + "\" Direction=\"SUB\" Broker=\"" + r.name + "\" Topic=\"in/" + r.name
            + "\" QoS=\"1\"" + account() + "/>";
        tags += "<Tag Session=\"p" + r.name + "\" JSONPath=\"v\"/><Tag Session=\"s" + r.name + "\" JSONPath=\"v\"/>";
    }
    startDriver("<Options><BrokerList>" + brokers + "</BrokerList><SessionList>" + sessions + "</SessionList><Tags>"
            + tags + "</Tags></Options>",
        static_cast<int>(rows.size() * 2));
    for (const Row& r : rows) {
        EXPECT_TRUE(log_->waitFor("[Session p" + r.name + "] connected to broker", 10s)) << r.name;
        EXPECT_TRUE(log_->waitFor("[Session s" + r.name + "] subscribed to 'in/" + r.name + "'", 10s)) << r.name;
    }
    // The URI each row went to names its transport.
    EXPECT_NE(
        log_->text().find("connecting to wss://localhost:" + std::to_string(wssPort_) + "/mqtt"), std::string::npos);
    EXPECT_NE(
        log_->text().find("connecting to ws://localhost:" + std::to_string(wsPort_) + "/mqtt"), std::string::npos);

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const int pubTag = static_cast<int>(2 * i);
        ExternTagData d { static_cast<double>(100 + i), 0, 0 };
        ASSERT_EQ(driver_.writeTag(pubTag, &d), 0);
        const auto got = observer.waitForTopic("out/" + r.name, 5s);
        ASSERT_TRUE(got.has_value()) << r.name << " published nothing";
        EXPECT_EQ(got->payload, "{\"v\":" + std::to_string(100 + i) + "}") << r.name;

        ASSERT_TRUE(observer.publish("in/" + r.name, "{\"v\":" + std::to_string(200 + i) + "}", 1));
        ExternTagData in {};
        EXPECT_TRUE(waitUntil(
            [&] { return driver_.readTag(pubTag + 1, &in) == 0 && in.value == 200.0 + i && in.quality == 0; }, 5s))
            << r.name << " did not decode its subscription: " << in.value;
    }

    // A client taking over a publishing session's client id makes the
    // broker drop the driver's connection and publish its will.
    for (const Row& r : rows) {
        TestClient thief;
        ASSERT_TRUE(thief.connect(broker.uri(), "p" + r.name, login)) << thief.lastError();
        const auto will = observer.waitForTopic("will/" + r.name, 5s);
        ASSERT_TRUE(will.has_value()) << r.name << " left no will";
        EXPECT_EQ(will->payload, "gone");
        thief.disconnect();
    }
}

// A v5 broker names its refusals; each line carries the reason code and
// the library's text for it.
TEST_F(ProtocolTable, V5RefusalsNameTheirReason)
{
    BrokerOptions o;
    addDynamicSecurity(o, aclDir_, kUser, kPassword, "secret/#");
    MosquittoBroker broker(o);
    const std::string p = std::to_string(broker.port());
    startDriver("<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + p
            + "\" ReconnectInterval=\"1\" ProtocolVersion=\"5\"/></BrokerList><SessionList>"
              "<Session Name=\"badpw\" Direction=\"SUB\" Broker=\"B\" Topic=\"in/x\" Username=\"plant\" "
              "Password=\"wrong\"/>"
              "<Session Name=\"denied\" Direction=\"SUB\" Broker=\"B\" Topic=\"secret/x\" QoS=\"1\""
            + account()
            + "/></SessionList><Tags><Tag Session=\"badpw\" JSONPath=\"v\"/>"
              "<Tag Session=\"denied\" JSONPath=\"v\"/></Tags></Options>",
        2);
    EXPECT_TRUE(log_->waitFor("[Session badpw] connect failed rc=", 10s));
    // mosquitto answers a wrong password with 0x87 rather than 0x86.
    EXPECT_NE(
        log_->text().find("[Session badpw] connect failed rc=135 reason 0x87 (Not authorized)"), std::string::npos);
    EXPECT_TRUE(log_->waitFor("[Session denied] subscribe('secret/x') refused", 10s));
    EXPECT_TRUE(hasLineWith(
        log_->text(), "[Session denied] subscribe('secret/x') refused rc=", "reason 0x87 (Not authorized)"));
    // Each refusal is also the session's last error in the status document.
    std::string text;
    int64_t wallMs = 0;
    ASSERT_TRUE(g_sessions[1].counters.lastError.read(text, wallMs));
    EXPECT_EQ(text.rfind("[Session denied] subscribe('secret/x') refused rc=", 0), 0u) << text;
    ASSERT_TRUE(g_sessions[0].counters.lastError.read(text, wallMs));
    EXPECT_EQ(text.rfind("[Session badpw] connect failed rc=135 reason 0x87", 0), 0u) << text;
}

// A broker that ends a v5 session says why in its DISCONNECT: here the
// dynamic-security plugin kicks a client an administrator disabled.
TEST_F(ProtocolTable, V5BrokerDisconnectNamesItsReason)
{
    BrokerOptions o;
    addDynamicSecurity(o, aclDir_, kUser, kPassword, "secret/#");
    MosquittoBroker broker(o);
    const std::vector<std::string> ctrl = { "mosquitto_ctrl", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
        "-u", kUser, "-P", kPassword, "dynsec" };
    auto admin = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = ctrl;
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, 20s);
    };
    ASSERT_EQ(admin({ "createClient", "line7", "-p", "pw7" }).exitCode, 0);
    ASSERT_EQ(admin({ "addClientRole", "line7", "admin" }).exitCode, 0);
    startDriver("<Options><BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(broker.port())
            + "\" ReconnectInterval=\"1\" ProtocolVersion=\"5\"/></BrokerList><SessionList>"
              "<Session Name=\"kicked\" Direction=\"SUB\" Broker=\"B\" Topic=\"in/x\" Username=\"line7\" "
              "Password=\"pw7\"/></SessionList><Tags><Tag Session=\"kicked\" JSONPath=\"v\"/></Tags></Options>",
        1);
    ASSERT_TRUE(log_->waitFor("[Session kicked] subscribed to 'in/x'", 10s));
    ASSERT_EQ(admin({ "disableClient", "line7" }).exitCode, 0);
    EXPECT_TRUE(
        log_->waitFor("[Session kicked] broker disconnected the session: reason 0x98 (Administrative action)", 5s));
    // The library reports that DISCONNECT nowhere else: it must still count
    // as a lost connection at once, its tags marked not topical.
    EXPECT_TRUE(log_->waitFor("[Session kicked] connection lost: the broker sent DISCONNECT", 1s));
    ExternTagData d {};
    EXPECT_TRUE(waitUntil([&] { return driver_.readTag(0, &d) == 0 && (d.quality & 0x40) != 0; }, 1s));
    // The disabled account is then refused, with its reason.
    EXPECT_TRUE(log_->waitFor("[Session kicked] connect failed rc=135 reason 0x87 (Not authorized)", 10s));
}

} // namespace
