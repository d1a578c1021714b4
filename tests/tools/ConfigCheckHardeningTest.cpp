// `drvhost check` on what makes every attempt of a session fail or what the
// driver corrects silently: values the wire cannot carry, texts that are not
// UTF-8, a will QoS the library refuses, absurd intervals, and TLS files the
// TLS library cannot use. Each case is the smallest file that shows it; the
// files a case needs are made with the openssl command line tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigCheck.h"

namespace fs = std::filesystem;

namespace
{

// Runs runConfigCheck over small generated XML files and asserts on its exit status and report. A
// case supplies broker and session attributes: config() wraps them into a whole file, Folder keeps
// it on disk while the case runs, check() collects status and text, and hasFinding() looks for one
// report line. The TLS cases share one set of keys and certificates, built by material() on first
// use, so they need the openssl tool on the PATH. The last test runs the check on a second thread
// with a time limit, since a blocked read would otherwise hang the whole test program.
class Folder
{
public:
    Folder()
    {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/cfgcheck-hardening-XXXXXX";
        const char* made = mkdtemp(tmpl);
        // mkdtemp returns null on failure, and a std::string must not be assigned from a null
        // pointer.
        path_ = made != nullptr ? made : "";
    }
    ~Folder()
    {
        // With an error_code, remove_all reports file system errors there instead of throwing; an
        // exception leaving this destructor would terminate the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder when destroyed and leave the other object pointing at
    // nothing.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // the path is returned. chmod then sets the mode exactly, whatever the umask is.
    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const
    {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    }

private:
    std::string path_;
};

// Succeeds when the shell could be started and the command exited with 0. The redirection keeps
// openssl's progress output out of the test log.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, a client certificate it signed with its key, a second key, the
// client key encrypted, and the CA certificate in DER. Made once.
struct Material {
    // Owns every file named below: the paths are good as long as this object lives.
    Folder dir;
    std::string ca, cert, key, otherKey, encryptedKey, caDer;
    // Stays false unless all six openssl commands succeed, so a test has to assert it before it
    // uses a path.
    bool ok = false;

    Material()
    {
        ca = dir.file("ca.pem");
        cert = dir.file("client.pem");
        key = dir.file("client.key");
        otherKey = dir.file("other.key");
        encryptedKey = dir.file("client-enc.key");
        caDer = dir.file("ca.der");
        const std::string caKey = dir.file("ca.key");
        const std::string csr = dir.file("client.csr");
        // The order matters and the chain stops at the first failure: signing reads the request
        // and the CA pair, and the encrypted copy is made from the client key. other.key is
        // generated on its own, so it is a valid key that does not belong to client.pem.
        ok = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + caKey + "' -out '" + ca
                 + "' -subj /CN=ca -days 2")
            && run("openssl req -new -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + csr + "' -subj /CN=client")
            && run("openssl x509 -req -in '" + csr + "' -CA '" + ca + "' -CAkey '" + caKey
                + "' -CAcreateserial -days 2 -out '" + cert + "'")
            && run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + otherKey + "'")
            && run("openssl pkey -in '" + key + "' -aes256 -passout pass:sesame -out '" + encryptedKey + "'")
            && run("openssl x509 -in '" + ca + "' -outform der -out '" + caDer + "'");
        // Keys open to other users would bring the "readable by every user" finding into the good
        // cases, which demand its absence.
        for (const std::string& k : { key, otherKey, encryptedKey })
            chmod(k.c_str(), 0600);
    }
};

Material& material()
{
    // Built on the first call and destroyed at program exit, which removes the folder. Tests that
    // do not call this pay nothing for the key generation.
    static Material m;
    return m;
}

struct Report {
    // No exit status of the check, so a report that was not filled in cannot pass for a result.
    int status = -1;
    std::string out;
};

// Uses the text form of the report. The error stream is captured to keep it off the terminal and
// then dropped.
Report check(const std::string& path)
{
    std::ostringstream out;
    std::ostringstream err;
    Report r;
    r.status = runConfigCheck(path, false, out, err);
    r.out = out.str();
    return r;
}

// True when one single line starts with the level and holds both texts. A right message on the
// wrong element does not count: "warning" with "Broker 'main'" is not met by the same words on a
// line about a session.
bool hasFinding(const std::string& out, const std::string& level, const std::string& where, const std::string& text)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(level + ": ", 0) == 0 && line.find(where) != std::string::npos
            && line.find(text) != std::string::npos)
            return true;
    return false;
}

// XML allows an attribute once per element, so the default Topic="t" is left out when the session
// attributes begin with Topic=. A case that sets its own topic must therefore put it first;
// anywhere later the file would hold two and not parse.
std::string config(const std::string& brokerAttrs, const std::string& sessionAttrs)
{
    return "<Options><Drv LogLevel=\"4\" DefaultQuality=\"64\"/><BrokerList><Broker Name=\"main\" Host=\"localhost\" "
           "Port=\"8883\" "
        + brokerAttrs + "/></BrokerList><SessionList><Session Name=\"s\" Direction=\"SUB\" Broker=\"main\" "
        + (sessionAttrs.rfind("Topic=", 0) == 0 ? "" : "Topic=\"t\" ") + sessionAttrs
        + "/></SessionList><Tags><Tag Name=\"v\" Session=\"s\" JSONPath=\"v\"/>" + "</Tags></Options>";
}

// An empty argument leaves its attribute out altogether, so tls(ca) gives just TLSEnable and
// CaCert, not an empty ClientKey.
std::string tls(
    const std::string& ca, const std::string& cert = "", const std::string& key = "", const std::string& pass = "")
{
    std::string a = "TLSEnable=\"1\" CaCert=\"" + ca + "\"";
    if (!cert.empty())
        a += " ClientCert=\"" + cert + "\"";
    if (!key.empty())
        a += " ClientKey=\"" + key + "\"";
    if (!pass.empty())
        a += " ClientKeyPassword=\"" + pass + "\"";
    return a;
}

struct HardeningCase {
    const char* label;
    // A function, because the files a case refers to can be written only once the loop has made
    // that case's folder.
    std::function<std::string(const Folder&)> brokerAttrs;
    std::string sessionAttrs;
    const char* level; // empty: no finding of the hardening pass
    const char* where;
    const char* expected;
};

TEST(ConfigCheckHardening, FlagsWhatMakesEveryAttemptFail)
{
    Material& m = material();
    ASSERT_TRUE(m.ok) << "openssl could not make the test material";
    const auto plain = [](const Folder&) { return std::string(); };
    const auto good = [&m](const Folder&) { return tls(m.ca, m.cert, m.key); };
    // In the first row 0xC3 opens a two-byte sequence that 0x28 cannot continue; in the second the
    // three bytes would encode a surrogate, which UTF-8 forbids. The topic of 65536 bytes is the
    // shortest that a 16-bit length cannot express. Rows with an empty level are files that must
    // stay free of these findings.
    const std::vector<HardeningCase> cases = {
        { "client id not UTF-8", plain, "ClientId=\"\xC3\x28id\"", "warning", "Session 's'",
            "ClientId is not valid UTF-8: the client library refuses to create the client" },
        { "client id a surrogate", plain, "ClientId=\"\xED\xA0\x80id\"", "warning", "Session 's'",
            "ClientId is not valid UTF-8" },
        { "will QoS 9", plain, "LastWillTopic=\"w\" LastWillQos=\"9\"", "warning", "Session 's'",
            "LastWillQos=9 with a LastWillTopic: the client library refuses every connection" },
        { "ReconnectInterval 0", [](const Folder&) { return std::string("ReconnectInterval=\"0\""); }, "", "warning",
            "Broker 'main'", "ReconnectInterval=0: a lost connection is retried at once" },
        { "ReconnectInterval 268435456", [](const Folder&) { return std::string("ReconnectInterval=\"268435456\""); },
            "", "warning", "Broker 'main'", "ReconnectInterval=268435456 is absurd" },
        { "KeepAlive 65537", [](const Folder&) { return std::string("KeepAlive=\"65537\""); }, "", "warning",
            "Broker 'main'", "refused by the driver: KeepAlive 65537 is over 65535" },
        { "keep-alive fallback over 16 bits", [](const Folder&) { return std::string("KeepAlive=\"0\""); },
            "SessionExpiryInterval=\"100000\"", "warning", "Session 's'",
            "falls back to SessionExpiryInterval=100000, more than MQTT carries: 65535 s is sent" },
        { "topic of 65536 bytes", plain, "Topic=\"" + std::string(65536, 't') + "\"", "warning", "Session 's'",
            "refused by the driver: Topic is 65536 bytes, over 65535" },
        { "empty CaCert", [](const Folder& d) { return tls(d.write("empty.pem", "")); }, "", "warning", "Broker 'main'",
            "is empty: TLS connections to broker 'main' fail" },
        { "junk CaCert", [](const Folder& d) { return tls(d.write("junk.pem", "not a certificate\n")); }, "", "warning",
            "Broker 'main'", "holds no PEM certificate" },
        { "DER CaCert", [&m](const Folder&) { return tls(m.caDer); }, "", "warning", "Broker 'main'",
            "is a DER certificate; the TLS library reads PEM only" },
        { "key of another certificate", [&m](const Folder&) { return tls(m.ca, m.cert, m.otherKey); }, "", "warning",
            "Broker 'main'", "does not match the certificate of ClientCert" },
        { "encrypted key, no pass phrase", [&m](const Folder&) { return tls(m.ca, m.cert, m.encryptedKey); }, "",
            "warning", "Broker 'main'", "is encrypted and no ClientKeyPassword is set" },
        { "encrypted key, wrong pass phrase", [&m](const Folder&) { return tls(m.ca, m.cert, m.encryptedKey, "open"); },
            "", "warning", "Broker 'main'", "ClientKeyPassword does not open ClientKey" },
        { "encrypted key, its pass phrase", [&m](const Folder&) { return tls(m.ca, m.cert, m.encryptedKey, "sesame"); },
            "", "", "", "" },
        { "world-readable key",
            [&m](const Folder& d) {
                // The key is copied first because the original is shared: opening that one to
                // everybody would break the "good TLS files" row that follows.
                const std::string copy = d.file("shared.key");
                fs::copy_file(m.key, copy);
                chmod(copy.c_str(), 0644);
                return tls(m.ca, m.cert, copy);
            },
            "", "warning", "Broker 'main'", "is readable by every user of this machine (mode 0644)" },
        { "good TLS files", good, "", "", "", "" },
    };
    for (const HardeningCase& c : cases) {
        SCOPED_TRACE(c.label);
        Folder dir;
        // brokerAttrs(dir) runs before the XML is written, so the files it creates are in place
        // when the check reads their paths.
        const Report r = check(dir.write("case.xml", config(c.brokerAttrs(dir), c.sessionAttrs)));
        EXPECT_EQ(r.out.find("sesame"), std::string::npos) << "the pass phrase is never written";
        // For a good file the status is not looked at, just the absence of four phrases that the
        // bad rows provoke.
        if (std::string(c.level).empty()) {
            for (const char* trouble :
                { "not valid UTF-8", "refused by the driver", "TLS connections to broker", "readable by every user" })
                EXPECT_EQ(r.out.find(trouble), std::string::npos) << r.out;
            continue;
        }
        // The output is cut to 3000 characters because the row with the long topic would otherwise
        // put 65536 bytes into the log.
        EXPECT_TRUE(hasFinding(r.out, c.level, c.where, c.expected)) << r.out.substr(0, 3000);
        EXPECT_EQ(r.status, std::string(c.level) == "error" ? 2 : 1) << r.out.substr(0, 3000);
    }
}

TEST(ConfigCheckHardening, MasksTheKeyPassPhrase)
{
    Material& m = material();
    ASSERT_TRUE(m.ok);
    Folder dir;
    const std::string path = dir.write("case.xml", config(tls(m.ca, m.cert, m.encryptedKey, "sesame"), ""));
    // Both report forms print the setting by separate texts. Asking for the masked form as well as
    // for the absence of the phrase rejects a report that just drops the attribute.
    for (bool json : { false, true }) {
        std::ostringstream out;
        std::ostringstream err;
        runConfigCheck(path, json, out, err);
        EXPECT_EQ(out.str().find("sesame"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find(json ? "\"clientKeyPassword\":\"***\"" : "ClientKeyPassword ***"), std::string::npos)
            << out.str();
    }
}

// The session's payload bound is a known attribute and shown in both forms.
TEST(ConfigCheckHardening, ShowsTheSessionsPayloadBound)
{
    Folder dir;
    const std::string path = dir.write("case.xml", config("", "MaxPayloadSize=\"4096\""));
    const Report text = check(path);
    // Status 0 shows that the attribute is known: an unknown one would be a warning and give 1.
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("payloads over 4096 bytes are not decoded"), std::string::npos) << text.out;
    std::ostringstream out;
    std::ostringstream err;
    runConfigCheck(path, true, out, err);
    EXPECT_NE(out.str().find("\"maxPayloadSize\":4096"), std::string::npos) << out.str();
}

// A FIFO as the configuration or as a TLS file is refused without being
// opened for a blocking read: the check returns.
TEST(ConfigCheckHardening, FifosAreRefusedWithoutBlocking)
{
    Folder dir;
    const std::string fifoConfig = dir.file("driver.xml");
    const std::string fifoCa = dir.file("ca.pem");
    // Nothing opens these FIFOs for writing, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(mkfifo(fifoConfig.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fifoCa.c_str(), 0600), 0);
    const std::string withFifoCa = dir.write("fifo-ca.xml", config(tls(fifoCa), ""));
    struct FifoCase {
        std::string path;
        const char* level;
        const char* expected;
    };
    for (const FifoCase& c : { FifoCase { fifoConfig, "error", "not a regular file" },
             FifoCase { withFifoCa, "warning", "not a regular file" } }) {
        SCOPED_TRACE(c.path);
        // The thread gets its own copy of the path, and the packaged task carries the Report back
        // through the future.
        std::packaged_task<Report()> task([path = c.path] { return check(path); });
        std::future<Report> done = task.get_future();
        std::thread checker(std::move(task));
        // wait_for returns as soon as the check is done, so the ten seconds are spent only when it
        // hangs.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "check blocks on a FIFO";
            // A blocked thread cannot be joined, and destroying a joinable std::thread terminates
            // the program, so the process is ended here. _Exit does not flush stdio, hence the
            // flush that keeps the failure message.
            std::fflush(stdout);
            std::_Exit(1);
        }
        checker.join();
        const Report r = done.get();
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
}

} // namespace
