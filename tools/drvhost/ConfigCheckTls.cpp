// The TLS settings each running session will use on each broker of its
// chain, and whether the files they name can be read: a file that cannot be
// read is an error here, since only sessions that run with TLS on are seen.
#include <tinyxml2.h>

#include <algorithm>

#include "ConfigCheckModel.h"
#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"
#include "config/TlsResolution.h"

using tinyxml2::XMLElement;

namespace configcheck
{

namespace
{

// One session on one broker of its chain, with the settings resolveTls made from the two. Both
// numbers index the global tables and the matching element lists in src.
struct TlsUse {
    int session;
    int broker;
    ResolvedTls tls;
};

// The element whose attribute supplied a path: the session's own when it
// decides TLS itself and sets the path, else the broker's.
const XMLElement* supplierOf(const Sources& src, const TlsUse& use, const std::string& own)
{
    // A negative tlsEnable means that the session does not set TLSEnable itself. Both conditions
    // are needed: a session that sets it but leaves a path empty gets that path from the broker,
    // so the finding belongs there.
    const bool fromSession = g_sessions[use.session].tlsEnable >= 0 && !own.empty();
    return fromSession ? src.sessions[use.session] : src.brokers[use.broker];
}

// path is the resolved value that is tested; own is the session's own setting and serves only to
// choose the element that gets the finding.
void checkFile(const Sources& src, const TlsUse& use, const char* attr, const std::string& path, const std::string& own,
    Findings& f)
{
    if (path.empty())
        return;
    // An empty result means the file can be read; otherwise it is the reason, which goes into the
    // message.
    const std::string why = certificateUnreadable(path);
    if (!why.empty())
        f.add(Level::Error, supplierOf(src, use, own),
            cat(attr, " ", quoted(path), " cannot be read (", why, "): TLS connections to broker ",
                quoted(g_brokers[use.broker].name), " fail"));
}

void checkTlsUse(const Sources& src, const TlsUse& use, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[use.session];
    const std::string& broker = g_brokers[use.broker].name;
    // The element that switched TLS on, which need not be the one that supplied a path: a session
    // with its own TLSEnable decides even when its paths come from the broker.
    const XMLElement* decider = s.tlsEnable >= 0 ? src.sessions[use.session] : src.brokers[use.broker];
    checkFile(src, use, "CaCert", use.tls.caCert, s.caCert, f);
    checkFile(src, use, "ClientCert", use.tls.clientCert, s.clientCert, f);
    checkFile(src, use, "ClientKey", use.tls.clientKey, s.clientKey, f);
    if (use.tls.caCert.empty())
        f.add(Level::Note, decider,
            cat("TLS to broker ", quoted(broker),
                " without CaCert: the broker's certificate is checked against the system's trust store"));
    // Tests the resolved values, so a certificate from one element and a key from the other still
    // count as a pair.
    if (!use.tls.clientKey.empty() && use.tls.clientCert.empty())
        f.add(Level::Warning, supplierOf(src, use, s.clientKey),
            cat("ClientKey without ClientCert on broker ", quoted(broker), ": the key is not used"));
}

std::string ownPathNames(const MqttSessionInfo& s)
{
    std::string names;
    // Joins the attributes that are set, so CaCert and ClientKey give "CaCert, ClientKey".
    // checkUnusedOwnPaths looks for the comma to choose between "is" and "are".
    for (const auto& [name, value] : { std::pair<const char*, const std::string&> { "CaCert", s.caCert },
             { "ClientCert", s.clientCert }, { "ClientKey", s.clientKey } })
        if (!value.empty())
            names += (names.empty() ? "" : ", ") + std::string(name);
    return names;
}

// Paths that are given but can never take effect.
void checkUnusedOwnPaths(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    const std::string names = ownPathNames(s);
    if (names.empty())
        return;
    // Three cases: below 0 the broker's settings apply, 0 turns TLS off, and above 0 the session's
    // paths do take effect, so nothing is reported.
    if (s.tlsEnable < 0)
        f.add(Level::Warning, src.sessions[i],
            cat("the session's own ", names, names.find(',') == std::string::npos ? " is" : " are",
                " ignored: without a TLSEnable of its own the session takes the broker's TLS settings"));
    else if (s.tlsEnable == 0)
        f.add(Level::Warning, src.sessions[i],
            cat("the session's own ", names, " set, but TLSEnable=0 turns TLS off: not used"));
}

void checkSession(const Sources& src, int i, std::vector<bool>& brokerTlsUsed, Findings& f)
{
    checkUnusedOwnPaths(src, i, f);
    const MqttSessionInfo& s = g_sessions[i];
    std::vector<int> seen;
    for (int b : sessionBrokerChain(i)) {
        // A broker that appears twice in a chain is checked once for the session; otherwise its
        // findings would be repeated.
        if (std::find(seen.begin(), seen.end(), b) != seen.end())
            continue;
        seen.push_back(b);
        const TlsUse use { i, b, resolveTls(s, g_brokers[b]) };
        if (use.tls.useTls) {
            // Kept across sessions, for checkUnusedBrokerPaths to read at the end.
            brokerTlsUsed[b] = true;
            checkTlsUse(src, use, f);
        } else if (!s.password.empty()) {
            f.add(Level::Note, src.sessions[i],
                cat("the password goes unencrypted to broker ", quoted(g_brokers[b].name), " (TLS is off)"));
        }
    }
}

void checkUnusedBrokerPaths(
    const Sources& src, const std::vector<bool>& brokerTlsUsed, const std::vector<bool>& reached, Findings& f)
{
    for (int b = 0; b < brokerCount(); ++b) {
        const MqttBrokerInfo& br = g_brokers[b];
        const bool hasPaths = !br.caCert.empty() || !br.clientCert.empty() || !br.clientKey.empty();
        // A broker that no running session reaches is left out, because the message blames
        // TLSEnable and that would not be the cause there.
        if (hasPaths && reached[b] && !brokerTlsUsed[b])
            f.add(Level::Warning, src.brokers[b],
                "has certificate paths, but no session connects to it with TLS (TLSEnable is 0): they are not used");
    }
}

} // namespace

void checkTls(const Sources& src, Findings& f)
{
    std::vector<bool> brokerTlsUsed(brokerCount(), false);
    std::vector<bool> reached(brokerCount(), false);
    for (int i = 0; i < sessionCount(); ++i) {
        // A session that never runs is skipped whole: its own paths are not checked, and it does
        // not mark its brokers as reached.
        if (!sessionRuns(i))
            continue;
        for (int b : sessionBrokerChain(i))
            reached[b] = true;
        checkSession(src, i, brokerTlsUsed, f);
    }
    // Has to follow the loop, since a later session may be the first to use a broker with TLS.
    checkUnusedBrokerPaths(src, brokerTlsUsed, reached, f);
}

} // namespace configcheck
