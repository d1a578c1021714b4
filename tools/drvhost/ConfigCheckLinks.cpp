// How brokers and sessions refer to one another, and which of them the
// driver will actually run.
#include <tinyxml2.h>

#include <map>

#include "ConfigCheckModel.h"
#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"
#include "config/NameLookup.h"

namespace configcheck
{

namespace
{

void checkDuplicateNames(const Sources& src, Findings& f)
{
    for (int i = 0; i < brokerCount(); ++i) {
        // A record is a duplicate when looking up its own name leads to another position. With the
        // same name at 0, 1 and 2, records 1 and 2 are each reported against 0. The result indexes
        // src.brokers, so the lookup has to find every name in the table.
        const int first = findBrokerIndex(g_brokers[i].name);
        if (first != i)
            f.add(Level::Warning, src.brokers[i],
                cat("Name ", quoted(g_brokers[i].name), " is already taken by the broker at line ",
                    src.brokers[first]->GetLineNum(),
                    ": sessions and FailoverOf always find that one, never this one"));
    }
    for (int i = 0; i < sessionCount(); ++i) {
        const int first = findSessionIndex(g_sessions[i].name);
        if (first != i)
            f.add(Level::Warning, src.sessions[i],
                cat("Name ", quoted(g_sessions[i].name), " is already taken by the session at line ",
                    src.sessions[first]->GetLineNum(), ": tags always bind to that one, never to this one"));
    }
}

std::vector<std::string> brokerNames()
{
    std::vector<std::string> names;
    for (int b = 0; b < brokerCount(); ++b)
        names.push_back(g_brokers[b].name);
    return names;
}

void checkSessionBroker(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    const tinyxml2::XMLElement* el = src.sessions[i];
    // Has to come first and return: without a broker there is no broker state to explain, and the
    // notes below would add nothing to a session that cannot run.
    if (s.brokerIndex < 0) {
        f.add(Level::Warning, el,
            cat("Broker ", quoted(s.broker), " names no broker: the session never runs",
                referenceHint(s.broker, brokerNames())));
        return;
    }
    const SessionIdle idle = sessionIdleReason(s);
    if (idle == SessionIdle::Disabled)
        f.add(Level::Note, el, "Enable=0: the session never runs");
    else if (idle == SessionIdle::BrokerDisabled)
        f.add(Level::Note, el, cat("its broker ", quoted(s.broker), " is disabled: the session never runs"));
}

bool hasWildcard(const std::string& topic) { return topic.find_first_of("+#") != std::string::npos; }

void checkSessionFields(const Sources& src, int i, Findings& f)
{
    const MqttSessionInfo& s = g_sessions[i];
    const tinyxml2::XMLElement* el = src.sessions[i];
    // A Sparkplug node's topics come from GroupId and EdgeNodeId (checkSparkplug).
    if (isSparkplugNode(i)) {
    } else if (s.topic.empty())
        f.add(Level::Warning, el,
            s.dir == SessionDirection::Publish ? "has no Topic: MQTT allows no publish to an empty topic"
                                               : "has no Topic: the session never subscribes");
    else if (s.dir == SessionDirection::Publish && hasWildcard(s.topic))
        f.add(Level::Warning, el,
            cat("Topic ", quoted(s.topic), " holds a wildcard (+ or #): MQTT allows none in a publish topic"));
    if (!s.password.empty() && s.username.empty())
        f.add(Level::Warning, el, "has a Password but no Username: MQTT sends no password without a user name");
    if (!s.lastWillPayload.empty() && s.lastWillTopic.empty())
        f.add(Level::Warning, el, "has a LastWillPayload but no LastWillTopic: no last will is set");
}

// Chains of the sessions that run, as the session threads will walk them.
std::vector<std::vector<int>> runningChains()
{
    // One entry per session, so the result can be indexed by session number. Sessions that do not
    // run keep an empty chain, which reaches no broker and shares no endpoint.
    std::vector<std::vector<int>> chains(sessionCount());
    for (int i = 0; i < sessionCount(); ++i)
        if (sessionRuns(i))
            chains[i] = sessionBrokerChain(i);
    return chains;
}

bool reached(int broker, const std::vector<std::vector<int>>& chains)
{
    for (const std::vector<int>& chain : chains)
        for (int b : chain)
            if (b == broker)
                return true;
    return false;
}

void checkFailover(const Sources& src, int i, bool isReached, Findings& f)
{
    const MqttBrokerInfo& b = g_brokers[i];
    const tinyxml2::XMLElement* el = src.brokers[i];
    // Any role other than exactly "SECONDARY" ends here, so the tests below deal with secondary
    // brokers alone.
    if (b.role != "SECONDARY") {
        if (!b.failoverOf.empty())
            f.add(Level::Warning, el,
                cat("FailoverOf is used only on a SECONDARY broker, and Role is ", quoted(b.role),
                    ": this broker backs up no other"));
        return;
    }
    const int target = findBrokerIndex(b.failoverOf);
    // The negative case must be tested before `target` is used as an index further down.
    if (target < 0)
        f.add(Level::Warning, el,
            cat("FailoverOf ", quoted(b.failoverOf), " names no broker: no session ever fails over to this one",
                referenceHint(b.failoverOf, brokerNames())));
    else if (target == i)
        f.add(Level::Warning, el, "FailoverOf names this broker itself: a session on it tries it twice in a row");
    else if (g_brokers[target].role == "SECONDARY" && !isReached)
        f.add(Level::Warning, el,
            cat("FailoverOf ", quoted(b.failoverOf),
                " names another SECONDARY broker: failover does not chain, so only sessions whose own broker is ",
                quoted(b.failoverOf), " would reach this one, and none does"));
}

void checkBrokers(const Sources& src, Findings& f)
{
    // Computed once for all brokers, since each one is looked up in the same chains.
    const std::vector<std::vector<int>> chains = runningChains();
    for (int i = 0; i < brokerCount(); ++i) {
        const MqttBrokerInfo& b = g_brokers[i];
        const bool isReached = reached(i, chains);
        if (b.host.empty())
            f.add(Level::Warning, src.brokers[i], "has no Host: connections to it fail");
        checkFailover(src, i, isReached, f);
        // A disabled broker that is not SECONDARY gets no note here; sessions that name it are
        // noted by checkSessionBroker. The unused note is for enabled brokers, because a disabled
        // one is expected to be unused.
        if (b.enable == 0 && b.role == "SECONDARY")
            f.add(Level::Note, src.brokers[i], "Enable=0: left out of every broker chain");
        else if (b.enable != 0 && !isReached)
            f.add(Level::Note, src.brokers[i], "no session that runs uses this broker");
    }
}

std::string clientIdOf(const MqttSessionInfo& s) { return s.clientId.empty() ? s.name : s.clientId; }

std::string endpoint(int broker) { return cat(g_brokers[broker].host, ":", g_brokers[broker].port); }

// The first host:port that both chains may connect to, or empty.
std::string sharedEndpoint(const std::vector<int>& a, const std::vector<int>& b)
{
    // Endpoints are compared instead of broker positions, because two broker records may name the
    // same host and port, and client ids clash at the server they lead to.
    for (int x : a)
        for (int y : b)
            if (endpoint(x) == endpoint(y))
                return endpoint(x);
    return "";
}

void checkClientIds(const Sources& src, Findings& f)
{
    const std::vector<std::vector<int>> chains = runningChains();
    // Client id to the running sessions that use it, in table order. Only sessions under the same
    // id need comparing, and the later one of a pair is the one reported.
    std::map<std::string, std::vector<int>> byId;
    for (int i = 0; i < sessionCount(); ++i)
        if (sessionRuns(i))
            byId[clientIdOf(g_sessions[i])].push_back(i);
    for (const auto& [id, sessions] : byId) {
        for (size_t k = 1; k < sessions.size(); ++k) {
            for (size_t e = 0; e < k; ++e) {
                const std::string where = sharedEndpoint(chains[sessions[e]], chains[sessions[k]]);
                if (where.empty())
                    continue;
                f.add(Level::Warning, src.sessions[sessions[k]],
                    cat("client id ", quoted(id), " is also used by session ", quoted(g_sessions[sessions[e]].name),
                        " (line ", src.sessions[sessions[e]]->GetLineNum(), ") on ", where,
                        ": the broker disconnects one whenever the other connects"));
                // One finding per session is enough: three sessions with one id on one endpoint
                // give two findings, both naming the first. Without the break the third would be
                // reported against the second as well.
                break;
            }
        }
    }
}

} // namespace

// Findings keep the order they are made in, so this sequence sets the order in the report:
// duplicate names, then each session, then brokers and client ids.
void checkLinks(const Sources& src, Findings& f)
{
    checkDuplicateNames(src, f);
    for (int i = 0; i < sessionCount(); ++i) {
        checkSessionBroker(src, i, f);
        checkSessionFields(src, i, f);
    }
    checkBrokers(src, f);
    checkClientIds(src, f);
}

} // namespace configcheck
