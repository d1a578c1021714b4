// Certificates made for one test run with the openssl command line tool.
#pragma once

#include "support/Process.h"

#include <string>

namespace brokertest
{

// A certificate and the file of its private key (PEM, unencrypted).
struct CertFiles {
    std::string cert;
    std::string key;
};

// RSA 2048 / SHA-256 material in a private folder that is removed with the
// object. The constructor makes a CA and, signed by it, a server certificate
// for DNS:localhost and IP:127.0.0.1 and a client certificate. The make*
// helpers add further certificates on demand; each call makes new files.
// Only the creating thread uses an object.
class TestCerts
{
public:
    TestCerts();
    TestCerts(const TestCerts&) = delete;
    TestCerts& operator=(const TestCerts&) = delete;

    const std::string& dir() const { return dir_.path(); }
    const CertFiles& ca() const { return ca_; }
    const std::string& caFile() const { return ca_.cert; }
    const CertFiles& server() const { return server_; }
    const CertFiles& client() const { return client_; }
    // The client certificate followed by its key in one PEM file.
    const std::string& clientBundle() const { return clientBundle_; }

    // A CA that has signed none of the certificates above.
    CertFiles makeAuthority(const std::string& name);
    // A server certificate with the given subjectAltName value
    // (e.g. "DNS:localhost, IP:127.0.0.1"), signed by the given CA.
    CertFiles makeServerCert(const std::string& name, const std::string& subjectAltName, const CertFiles& signer);
    CertFiles makeClientCert(const std::string& name, const CertFiles& signer);
    // Signed by ca() for DNS:wrong.example only.
    CertFiles makeWrongHostServerCert();
    // Signed by ca() for localhost, valid only from 2020-01-01 to 2020-01-02.
    CertFiles makeExpiredServerCert();
    // For localhost, signed by its own key.
    CertFiles makeSelfSignedServerCert();

private:
    void writeOpensslConfig();
    void writeExtensions(const std::string& name, const std::string& lines);
    CertFiles makeRequest(const std::string& name, const std::string& commonName);
    CertFiles sign(
        const std::string& name, const CertFiles& request, const CertFiles& signer, const std::string& extensionsFile);
    std::string nextSerial();
    void openssl(std::vector<std::string> args);

    TempDir dir_;
    int serial_ = 1000;
    CertFiles ca_;
    CertFiles server_;
    CertFiles client_;
    std::string clientBundle_;
};

} // namespace brokertest
