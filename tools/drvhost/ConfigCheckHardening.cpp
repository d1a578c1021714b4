// Findings about what makes every attempt of a session fail, or what the
// driver corrects without saying so: values the wire cannot carry, texts the
// client library refuses as not UTF-8, a will QoS it refuses, intervals out
// of any sensible range, and TLS files that the TLS library cannot use
// (empty, no PEM, DER, a key that does not match its certificate, an
// encrypted key without its pass phrase, a key every user can read).
//
// The TLS files are opened only when they are regular files, without
// blocking, and read up to a bound; the pass phrase is never written.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConfigCheckModel.h"
#include "config/BrokerChain.h"
#include "config/ConfigLimits.h"
#include "config/MqttGlobals.h"
#include "config/RegularFile.h"
#include "config/TlsResolution.h"

using tinyxml2::XMLElement;

namespace configcheck
{

namespace
{

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates,
// nothing past U+10FFFF. The client library refuses anything else.
bool validUtf8(const std::string& text)
{
    // Bytes are read as unsigned char, since a plain char may be signed and would then compare
    // below 0x80 for every non-ASCII byte.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p++;
        if (c < 0x80)
            continue;
        int more = 0;
        unsigned min = 0;
        unsigned cp = 0;
        // The lead byte gives the number of continuation bytes, the smallest code point that needs
        // this length, and the top bits of the code point. A stray continuation byte such as 0x80,
        // or a lead of 0xF8 and above, matches no pattern and is refused.
        if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which reads `more` bytes without looking at the end
        // again.
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and
            // then 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        p += more;
        // Comparing with min catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80
        // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

void checkBroker(const Sources& src, int b, Findings& f)
{
    const MqttBrokerInfo& br = g_brokers[b];
    const XMLElement* el = src.brokers[b];
    const std::string refusal = brokerRefusal(br);
    if (!refusal.empty())
        f.add(Level::Warning, el, cat("refused by the driver: ", refusal, "; no session connects through it"));
    // The two interval findings exclude each other, and values from 1 up to the limit pass
    // silently. The day count is an integer division, so 200000 s is reported as 2 days.
    if (br.reconnectInterval <= 0)
        f.add(Level::Warning, el,
            cat("ReconnectInterval=", br.reconnectInterval,
                ": a lost connection is retried at once and an attempt that fails at once after 1 s"));
    else if (br.reconnectInterval > kMaxKeepAliveSeconds)
        f.add(Level::Warning, el,
            cat("ReconnectInterval=", br.reconnectInterval, " is absurd: a session waits ",
                br.reconnectInterval / 86400, " days after a failure, and the library's retry interval is cut to ",
                kMaxKeepAliveSeconds, " s"));
}

void checkSessionTexts(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    const XMLElement* el = src.sessions[i];
    const std::string refusal = sessionRefusal(s);
    if (!refusal.empty())
        f.add(Level::Warning, el, cat("refused by the driver: ", refusal, "; the session never runs"));
    // Both branches are strings inside the session record, so this binds to the record without a
    // copy. The table below holds references as well and relies on g_sessions staying unchanged
    // meanwhile.
    const std::string& clientId = s.clientId.empty() ? s.name : s.clientId;
    const struct {
        const char* attribute;
        const std::string& text;
        const char* effect;
    } texts[] = {
        { s.clientId.empty() ? "Name (the client id)" : "ClientId", clientId,
            "the client library refuses to create the client: every attempt fails" },
        { "Username", s.username, "the client library refuses every connection" },
        { "LastWillTopic", s.lastWillTopic, "the client library refuses every connection" },
        { "Topic", s.topic, "the client library refuses every publish or subscription" },
    };
    // An empty text passes validUtf8, so attributes that are not set produce nothing here.
    for (const auto& t : texts)
        if (!validUtf8(t.text))
            f.add(Level::Warning, el, cat(t.attribute, " is not valid UTF-8: ", t.effect));
    if (!s.lastWillTopic.empty() && (s.lastWillQos < 0 || s.lastWillQos > 2))
        f.add(Level::Warning, el,
            cat("LastWillQos=", s.lastWillQos, " with a LastWillTopic: the client library refuses every connection"));
}

void checkKeepAliveFallback(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    // One finding per broker of the chain whose own keep-alive is below 1, since the fallback is
    // decided for each connection. A SessionExpiryInterval from 0 to the limit meets neither
    // condition and is not reported.
    for (int b : sessionBrokerChain(i)) {
        if (g_brokers[b].keepAlive >= 1)
            continue;
        if (s.sessionExpiryInterval > kMaxKeepAliveSeconds)
            f.add(Level::Warning, src.sessions[i],
                cat("keep-alive on broker ", quoted(g_brokers[b].name), " falls back to SessionExpiryInterval=",
                    s.sessionExpiryInterval, ", more than MQTT carries: ", kMaxKeepAliveSeconds, " s is sent"));
        else if (s.sessionExpiryInterval < 0)
            f.add(Level::Warning, src.sessions[i],
                cat("keep-alive on broker ", quoted(g_brokers[b].name),
                    " falls back to SessionExpiryInterval=", s.sessionExpiryInterval, ": no keep-alive is sent"));
    }
}

// ---- TLS files ----------------------------------------------------------

constexpr long kMaxTlsFileBytes = 4 << 20;

// The file's bytes, or false when it is no readable regular file (the TLS
// pass of the check says so already) or too large to be a certificate.
bool readTlsFile(const std::string& path, std::string& bytes)
{
    std::string why;
    // The reason in `why` is dropped on purpose: the TLS pass reports unreadable files, and a
    // second finding would only repeat it.
    const int fd = openRegularFile(path, why);
    if (fd < 0)
        return false;
    bytes.clear();
    char buf[8192];
    ssize_t n = 0;
    // The size is tested after each read, so a huge or growing file stops the loop at most one
    // buffer (8192 bytes) past the limit of 4194304. In that case n is still positive, and the
    // size test in the return is what refuses the file.
    while ((n = read(fd, buf, sizeof buf)) > 0 && static_cast<long>(bytes.size()) <= kMaxTlsFileBytes)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return n >= 0 && static_cast<long>(bytes.size()) <= kMaxTlsFileBytes;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

BioPtr memoryBio(const std::string& bytes)
{
    // BIO_new_mem_buf does not copy, so `bytes` must outlive the returned BIO and stay unchanged
    // while it is read. The cast to int cannot overflow for contents from readTlsFile, which are
    // bounded to 4 MiB.
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free);
}

// The first PEM certificate of the bytes, and how many there are.
X509Ptr firstPemCertificate(const std::string& bytes, int& count)
{
    count = 0;
    X509Ptr first(nullptr, &X509_free);
    BioPtr bio = memoryBio(bytes);
    // The PEM reader skips blocks of other kinds, so a key ahead of the certificate does no harm.
    // The first certificate passes to the smart pointer and later ones are freed at once: a bundle
    // of three gives count 3 and its first certificate.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (count++ == 0)
            first.reset(cert);
        else
            X509_free(cert);
    }
    // The loop ends by failing to find another block, which leaves an entry in OpenSSL's error
    // queue. It is cleared so that it cannot be taken for the failure of a later call.
    ERR_clear_error();
    return first;
}

bool isDerCertificate(const std::string& bytes)
{
    // d2i_X509 moves the pointer it is given past the parsed data, hence a local one. With a null
    // first argument it allocates a new object, which has to be freed here.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    ERR_clear_error();
    X509_free(cert);
    return cert != nullptr;
}

bool isDerKey(const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // d2i_AutoPrivateKey works out the key type from the DER structure, so the caller need not
    // know whether it is RSA or EC.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
    ERR_clear_error();
    EVP_PKEY_free(key);
    return key != nullptr;
}

// What the TLS library would make of a certificate file; empty when it
// holds a PEM certificate. `cert` gets the first one.
std::string certificateTrouble(const std::string& bytes, X509Ptr* cert)
{
    if (bytes.empty())
        return "is empty";
    int count = 0;
    X509Ptr first = firstPemCertificate(bytes, count);
    // PEM is tried first, and DER only to word the finding better. The returned texts start with a
    // verb because callers put them straight after the quoted path.
    if (count > 0) {
        // The CaCert caller passes null, as it needs the verdict alone. The ClientCert caller
        // takes the certificate over to compare it with the key.
        if (cert != nullptr)
            *cert = std::move(first);
        return "";
    }
    if (isDerCertificate(bytes))
        return "is a DER certificate; the TLS library reads PEM only (openssl x509 -inform der -out file.pem)";
    return "holds no PEM certificate";
}

// Handed to OpenSSL as the callback's user pointer. `given` is borrowed and must outlive the read,
// while `asked` records that an encrypted key was met, which tells a wrong pass phrase from a file
// without a key.
struct PassPhrase {
    const std::string* given;
    bool asked = false;
};

int passPhraseCallback(char* buf, int size, int /*rwflag*/, void* user)
{
    auto* pass = static_cast<PassPhrase*>(user);
    pass->asked = true;
    // OpenSSL takes the length from the return value, so no terminating zero is written. A pass
    // phrase longer than the buffer is cut to `size`.
    const int n = static_cast<int>(std::min<size_t>(pass->given->size(), static_cast<size_t>(size)));
    std::memcpy(buf, pass->given->data(), static_cast<size_t>(n));
    return n;
}

// `attribute` is more than a label: checkKeyFile compares it with "ClientKey" to choose its
// wording. `supplier` is the element the findings are placed at.
struct KeyUse {
    const char* attribute; // where the key is read from
    std::string path;
    const XMLElement* supplier;
};

void checkKeyFile(const KeyUse& key, const ResolvedTls& tls, const X509* cert, const std::string& broker, Findings& f)
{
    std::string bytes;
    if (!readTlsFile(key.path, bytes))
        return;
    const std::string where = cat(key.attribute, " ", quoted(key.path));
    const std::string fails = cat(": TLS connections to broker ", quoted(broker), " fail");
    PassPhrase pass { &tls.clientKeyPassword };
    BioPtr bio = memoryBio(bytes);
    KeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, passPhraseCallback, &pass), &EVP_PKEY_free);
    ERR_clear_error();
    if (pkey == nullptr) {
        // The order matters: once the callback was asked, the file does hold an encrypted key, so
        // the pass phrase is blamed. Without that, a key looked for in the ClientCert file beside
        // a loaded certificate is reported as a missing ClientKey, and other cases are told apart
        // as DER or no key.
        if (pass.asked && tls.clientKeyPassword.empty())
            f.add(Level::Warning, key.supplier, cat(where, " is encrypted and no ClientKeyPassword is set", fails));
        else if (pass.asked)
            f.add(Level::Warning, key.supplier, cat("ClientKeyPassword does not open ", where, fails));
        else if (std::strcmp(key.attribute, "ClientKey") == 0 || cert == nullptr)
            f.add(Level::Warning, key.supplier,
                cat(where,
                    isDerKey(bytes) ? " is a DER key; the TLS library reads PEM only" : " holds no PEM private key",
                    fails));
        else
            f.add(Level::Warning, key.supplier, cat(where, " holds no private key and no ClientKey is set", fails));
        return;
    }
    // `cert` is null when no ClientCert is set or its file could not be read, and then there is
    // nothing to compare. A mismatch does not return, so the file's mode is still checked.
    if (cert != nullptr && X509_check_private_key(cert, pkey.get()) != 1) {
        ERR_clear_error();
        f.add(Level::Warning, key.supplier, cat(where, " does not match the certificate of ClientCert", fails));
    }
    struct stat st {
    };
    if (stat(key.path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        char mode[8];
        // The mask drops the file type bits, so a regular file with st_mode 0100644 prints as
        // 0644. Four octal digits and the terminator fit the buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        f.add(Level::Warning, key.supplier,
            cat(where, " is readable by every user of this machine (mode ", mode,
                "): a private key should be readable by its owner only (chmod 600)"));
    }
}

// Picks the element a finding is placed at: the session when it sets tlsEnable (0 or more) and
// gives this value itself, otherwise the broker. `own` must be the session's raw attribute, not
// the resolved one, which could have come from the broker.
const XMLElement* supplier(const Sources& src, int session, int broker, const std::string& own)
{
    return g_sessions[session].tlsEnable >= 0 && !own.empty() ? src.sessions[session] : src.brokers[broker];
}

void checkTlsFiles(const Sources& src, int i, int b, const ResolvedTls& tls, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    const std::string& broker = g_brokers[b].name;
    const std::string fails = cat(": TLS connections to broker ", quoted(broker), " fail");
    std::string bytes;
    // Trouble with the CA file does not end the check, because the client certificate and key can
    // be judged without it. `bytes` is reused below, and readTlsFile clears it before filling it.
    if (!tls.caCert.empty() && readTlsFile(tls.caCert, bytes)) {
        const std::string trouble = certificateTrouble(bytes, nullptr);
        if (!trouble.empty())
            f.add(
                Level::Warning, supplier(src, i, b, s.caCert), cat("CaCert ", quoted(tls.caCert), " ", trouble, fails));
    }
    X509Ptr cert(nullptr, &X509_free);
    if (!tls.clientCert.empty() && readTlsFile(tls.clientCert, bytes)) {
        const std::string trouble = certificateTrouble(bytes, &cert);
        if (!trouble.empty()) {
            f.add(Level::Warning, supplier(src, i, b, s.clientCert),
                cat("ClientCert ", quoted(tls.clientCert), " ", trouble, fails));
            // With a certificate file that is no use, a finding about the key would rest on
            // nothing to compare with, so the key is left out.
            return;
        }
    }
    // An explicit ClientKey is checked even when no certificate was loaded. With neither a
    // ClientKey nor a loaded certificate, there is no key file to look at.
    if (!tls.clientKey.empty())
        checkKeyFile({ "ClientKey", tls.clientKey, supplier(src, i, b, s.clientKey) }, tls, cert.get(), broker, f);
    else if (cert != nullptr) // the library reads the key from the certificate's file
        checkKeyFile({ "ClientCert", tls.clientCert, supplier(src, i, b, s.clientCert) }, tls, cert.get(), broker, f);
}

} // namespace

void checkHardening(const Sources& src, Findings& f)
{
    for (int b = 0; b < brokerCount(); ++b)
        checkBroker(src, b, f);
    // Texts are checked for every session, keep-alive and TLS just for those that run. TLS is
    // resolved per pair of session and broker, as either may supply a value; findings repeated for
    // a shared broker are merged by Findings.
    for (int i = 0; i < sessionCount(); ++i) {
        checkSessionTexts(src, i, f);
        if (!sessionRuns(i))
            continue;
        checkKeepAliveFallback(src, i, f);
        for (int b : sessionBrokerChain(i)) {
            const ResolvedTls tls = resolveTls(g_sessions[i], g_brokers[b]);
            if (tls.useTls)
                checkTlsFiles(src, i, b, tls, f);
        }
    }
}

} // namespace configcheck
