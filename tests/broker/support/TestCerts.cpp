/*
 * Drives the openssl command line tool to fill a temporary folder with keys and certificates for
 * TLS tests. A signed certificate takes three steps: its extension file is written, a key and a
 * signing request are made, and a CA signs the request with those extensions. CAs and the
 * self-signed certificate come from one command that reads its extensions from the shared
 * openssl.cnf, so that file has to exist first. A running number keeps file names apart, and a
 * failing command ends in an exception.
 */
#include "support/TestCerts.h"

#include <stdexcept>

namespace brokertest
{

namespace
{

constexpr auto kOpensslBound = std::chrono::seconds(60);
// Shorter than the 3650 days given to a CA, so a signed certificate does not outlast a fresh
// issuer.
const char* const kValidDays = "825";

// "openssl req" wants a subject section even though the commands pass -subj, which replaces the CN
// given here. The other two sections are picked by name with -extensions.
const char* const kBaseConfig = "[req]\n"
                                "distinguished_name = dn\n"
                                "prompt = no\n"
                                "[dn]\n"
                                "CN = unused\n"
                                "[ca_ext]\n"
                                "basicConstraints = critical, CA:TRUE\n"
                                "keyUsage = critical, keyCertSign, cRLSign\n"
                                "subjectKeyIdentifier = hash\n"
                                "[self_signed_server_ext]\n"
                                "basicConstraints = CA:FALSE\n"
                                "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                "extendedKeyUsage = serverAuth\n"
                                "subjectAltName = DNS:localhost, IP:127.0.0.1\n";

// Returns bare lines; writeExtensions() puts the section header in front. The keyid entry is taken
// from the issuer's subjectKeyIdentifier, which ca_ext provides.
std::string serverExtensions(const std::string& subjectAltName)
{
    return "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "authorityKeyIdentifier = keyid\n"
           "subjectAltName = "
        + subjectAltName + "\n";
}

std::string clientExtensions()
{
    return "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = clientAuth\n"
           "authorityKeyIdentifier = keyid\n";
}

} // namespace

TestCerts::TestCerts()
    : dir_("testcerts")
{
    // The order matters: the req commands read openssl.cnf, and both signed certificates need ca_.
    writeOpensslConfig();
    ca_ = makeAuthority("ca");
    server_ = makeServerCert("server", "DNS:localhost, IP:127.0.0.1", ca_);
    client_ = makeClientCert("client", ca_);
    clientBundle_ = dir_.file("client-bundle.pem");
    writeTextFile(clientBundle_, readTextFile(client_.cert) + readTextFile(client_.key));
}

void TestCerts::openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    const CommandResult done = runCommand(args, kOpensslBound);
    if (done.exitCode != 0) {
        std::string line;
        for (const std::string& arg : args) {
            line += arg + " ";
        }
        throw std::runtime_error("openssl failed: " + line + "\n" + done.output);
    }
}

// Counts up before use, so the first number is 1001. In the constructor the CA takes 1001 for its
// file names, the server certificate 1002 for its names and 1003 as its serial, the client
// certificate 1004 and 1005.
std::string TestCerts::nextSerial() { return std::to_string(++serial_); }

void TestCerts::writeOpensslConfig() { writeTextFile(dir_.file("openssl.cnf"), kBaseConfig); }

void TestCerts::writeExtensions(const std::string& name, const std::string& lines)
{
    writeTextFile(dir_.file(name + ".ext"), "[ext]\n" + lines);
}

CertFiles TestCerts::makeAuthority(const std::string& name)
{
    // The base, such as ca-1001, is also the CN, so two authorities made under the same name still
    // differ in subject and are not confused as issuers.
    const std::string base = name + "-" + nextSerial();
    CertFiles made { dir_.file(base + ".crt"), dir_.file(base + ".key") };
    openssl({ "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", made.key, "-out", made.cert,
        "-days", "3650", "-subj", "/CN=" + base, "-config", dir_.file("openssl.cnf"), "-extensions", "ca_ext" });
    return made;
}

CertFiles TestCerts::makeRequest(const std::string& base, const std::string& commonName)
{
    // Here the cert field holds the signing request, not a certificate; sign() reads it from
    // there.
    CertFiles request { dir_.file(base + ".csr"), dir_.file(base + ".key") };
    openssl({ "req", "-new", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", request.key, "-out", request.cert,
        "-subj", "/CN=" + commonName, "-config", dir_.file("openssl.cnf") });
    return request;
}

CertFiles TestCerts::sign(
    const std::string& base, const CertFiles& request, const CertFiles& signer, const std::string& extensionsFile)
{
    // Signing makes no new key, so the result keeps the key file of the request.
    CertFiles made { dir_.file(base + ".crt"), request.key };
    openssl(
        { "x509", "-req", "-in", request.cert, "-CA", signer.cert, "-CAkey", signer.key, "-set_serial", nextSerial(),
            "-days", kValidDays, "-sha256", "-extfile", extensionsFile, "-extensions", "ext", "-out", made.cert });
    return made;
}

CertFiles TestCerts::makeServerCert(const std::string& name, const std::string& subjectAltName, const CertFiles& signer)
{
    const std::string base = name + "-" + nextSerial();
    writeExtensions(base, serverExtensions(subjectAltName));
    const CertFiles request = makeRequest(base, name);
    return sign(base, request, signer, dir_.file(base + ".ext"));
}

CertFiles TestCerts::makeClientCert(const std::string& name, const CertFiles& signer)
{
    const std::string base = name + "-" + nextSerial();
    writeExtensions(base, clientExtensions());
    const CertFiles request = makeRequest(base, name);
    return sign(base, request, signer, dir_.file(base + ".ext"));
}

// Issuer and dates are the same as for a good certificate, so a client connecting to localhost has
// only the name to object to.
CertFiles TestCerts::makeWrongHostServerCert() { return makeServerCert("wrong.example", "DNS:wrong.example", ca_); }

// "x509 -req" cannot set a validity in the past, so the expired certificate
// goes through "openssl ca", which takes explicit start and end dates.
CertFiles TestCerts::makeExpiredServerCert()
{
    const std::string base = "expired-" + nextSerial();
    writeExtensions(base, serverExtensions("DNS:localhost, IP:127.0.0.1"));
    const CertFiles request = makeRequest(base, "localhost");
    const std::string caConfig = dir_.file(base + "-ca.cnf");
    // "openssl ca" keeps its records in a database and a serial file that must exist beforehand.
    // It reads the serial as hexadecimal: 1007 written here becomes 4103. Each call has its own
    // pair, so calls share no records.
    writeTextFile(dir_.file(base + ".index"), "");
    writeTextFile(dir_.file(base + ".serial"), nextSerial() + "\n");
    writeTextFile(caConfig,
        "[past]\n"
        "database = "
            + dir_.file(base + ".index")
            + "\n"
              "new_certs_dir = "
            + dir_.path()
            + "\n"
              "serial = "
            + dir_.file(base + ".serial")
            + "\n"
              "default_md = sha256\n"
              "policy = any_name\n"
              "unique_subject = no\n"
              "copy_extensions = none\n"
              "[any_name]\n"
              "commonName = supplied\n");
    CertFiles made { dir_.file(base + ".crt"), request.key };
    // -batch skips the confirmation prompts, which would wait for input. Names and issuer match
    // those of server(), which leaves the dates as the reason to refuse it.
    openssl({ "ca", "-batch", "-notext", "-config", caConfig, "-name", "past", "-cert", ca_.cert, "-keyfile", ca_.key,
        "-in", request.cert, "-out", made.cert, "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
        "-extfile", dir_.file(base + ".ext"), "-extensions", "ext" });
    return made;
}

CertFiles TestCerts::makeSelfSignedServerCert()
{
    const std::string base = "self-signed-" + nextSerial();
    CertFiles made { dir_.file(base + ".crt"), dir_.file(base + ".key") };
    openssl({ "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", made.key, "-out", made.cert,
        "-days", kValidDays, "-subj", "/CN=localhost", "-config", dir_.file("openssl.cnf"), "-extensions",
        "self_signed_server_ext" });
    return made;
}

} // namespace brokertest
