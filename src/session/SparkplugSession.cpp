#include "SparkplugSession.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SessionSend.h"
#include "SessionWake.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "payload/DecodeBounds.h"
#include "payload/LineThrottle.h"
#include "payload/SparkplugPayloads.h"
#include "tags/TagQueues.h"

namespace
{

// Births and data go out at QoS 0 and deaths at QoS 1, never retained, as
// the standard fixes them; subscriptions are QoS 1.
constexpr int kDataQos = 0;
constexpr int kDeathQos = 1;
constexpr int kSubscribeQos = 1;

struct NodeState {
    // Written by the session thread at its start, before any client of the
    // session exists; read by every thread afterwards.
    std::shared_ptr<const SparkplugNodeModel> model;
    std::string birthTopic, dataTopic, deathTopic, commandTopic, stateTopic;

    // Session thread only.
    uint64_t bdSeq = 0; // of the current (or next) connection
    std::string willPayload; // the NDEATH of the current attempt's will

    // Under the session's clientMutex.
    bool born = false; // an NBIRTH went out on this connection
    uint64_t seq = 0; // of the last NBIRTH/NDATA

    // Set by client-library threads, taken by the session thread.
    std::atomic<bool> rebirthRequested { false };
    std::atomic<int> hostState { -1 }; // parseSparkplugState of the last STATE; -1 none yet
};

// One per session position, owned here for the library's lifetime; the
// model is shared with nobody else and replaced at each start of the
// session's thread.
NodeState g_nodes[kMaxSessions];

bool hasPrimaryHost(const MqttSessionInfo& s) { return !s.sparkplug.primaryHostId.empty(); }

// Under clientMutex: may data go out now?
bool mayPublishLocked(const MqttSessionInfo& s, const NodeState& n) MQTT_REQUIRES(s.clientMutex)
{
    return n.born && (!hasPrimaryHost(s) || n.hostState.load() == 1);
}

void publishBirthLocked(MqttSessionInfo& s, NodeState& n) MQTT_REQUIRES(s.clientMutex)
{
    const int64_t now = mqttGetTime();
    const std::vector<SparkplugSample> samples = sparkplugAllSamples(*n.model, now);
    const std::string payload = encodeNodeBirth(*n.model, samples, n.bdSeq, now);
    if (!sendSessionMessageLocked(s, n.birthTopic, payload, kDataQos, 0))
        return;
    n.born = true;
    n.seq = 0;
    s.publishCount.fetch_add(1);
    s.lastPublishMs = now;
    recordSparkplugSamples(*n.model, samples);
    gLogger.info("[Session %s] NBIRTH bdSeq=%llu (%zu metrics)", s.name.c_str(),
        static_cast<unsigned long long>(n.bdSeq), samples.size());
}

// The lines of a rejected command or host state. Any peer allowed to
// publish on the node's topics writes them, as often as it likes: each
// session writes at most kPeerLineBurst of a kind per kPeerLineIntervalMs,
// and the next one let through says how many were held back.
enum class PeerLine { CommandIgnored, MetricIgnored, StateNotUnderstood, Kinds };
constexpr int64_t kPeerLineIntervalMs = 10000;
constexpr uint32_t kPeerLineBurst = 10;

bool admitPeerLine(const MqttSessionInfo& s, PeerLine kind, int64_t now)
{
    constexpr size_t kinds = static_cast<size_t>(PeerLine::Kinds);
    // The receive thread and the session threads; the throttle's slots are
    // atomics.
    static LineThrottle throttle(kMaxSessions * kinds, kPeerLineIntervalMs, kPeerLineBurst);
    static const char* const names[] = { "NCMD ignored", "NCMD metric ignored", "STATE not understood" };
    uint64_t held = 0;
    const size_t k = static_cast<size_t>(kind);
    if (!throttle.admit(static_cast<size_t>(s.index) * kinds + k, now, held))
        return false;
    if (held > 0)
        gLogger.warn("[Session %s] %llu more '%s' lines suppressed since the last one", s.name.c_str(),
            static_cast<unsigned long long>(held), names[k]);
    return true;
}

void applyCommand(MqttSessionInfo& s, NodeState& n, const MQTTAsync_message& message)
{
    if (payloadOverSessionBound(s.index, message.payloadlen, mqttGetTime()))
        return; // MaxPayloadSize bounds a command like any inbound payload
    const SparkplugCommand cmd = decodeNodeCommand(*n.model, message.payload, static_cast<size_t>(message.payloadlen));
    const int64_t now = mqttGetTime();
    if (!cmd.error.empty()) {
        if (admitPeerLine(s, PeerLine::CommandIgnored, now))
            gLogger.warn("[Session %s] NCMD ignored: %s", s.name.c_str(), cmd.error.c_str());
        return;
    }
    for (const std::string& why : cmd.ignored)
        if (admitPeerLine(s, PeerLine::MetricIgnored, now))
            gLogger.warn("[Session %s] NCMD metric ignored: %s", s.name.c_str(), why.c_str());
    const int tags = tagCount();
    for (const SparkplugWrite& w : cmd.writes)
        if (w.tag < tags)
            storeArrival(w.tag, w.value, now, s.maxQueueSize);
    if (cmd.rebirth)
        n.rebirthRequested.store(true);
    gLogger.info(
        "[Session %s] NCMD: %zu write(s)%s", s.name.c_str(), cmd.writes.size(), cmd.rebirth ? ", rebirth" : "");
    if (cmd.rebirth || !cmd.writes.empty())
        wakeSession(s.index); // the written values go out as NDATA
}

void applyState(MqttSessionInfo& s, NodeState& n, const MQTTAsync_message& message)
{
    const int state = parseSparkplugState(message.payload, static_cast<size_t>(message.payloadlen));
    if (state < 0) {
        if (admitPeerLine(s, PeerLine::StateNotUnderstood, mqttGetTime()))
            gLogger.warn("[Session %s] STATE of '%s' not understood (%d bytes)", s.name.c_str(),
                s.sparkplug.primaryHostId.c_str(), message.payloadlen);
        return;
    }
    n.hostState.store(state);
    gLogger.info("[Session %s] primary host '%s' %s", s.name.c_str(), s.sparkplug.primaryHostId.c_str(),
        state == 1 ? "online" : "offline");
    wakeSession(s.index);
}

bool topicIs(const char* topic, int topicLen, const std::string& want)
{
    const size_t len = topicLen != 0 ? static_cast<size_t>(topicLen) : std::strlen(topic);
    return len == want.size() && std::memcmp(topic, want.data(), len) == 0;
}

} // namespace

bool isSparkplugSession(const MqttSessionInfo& s)
{
    return s.dir == SessionDirection::Publish && s.payload == PayloadKind::Sparkplug;
}

void sparkplugPrepareSession(int index)
{
    const MqttSessionInfo& s = g_sessions[index];
    NodeState& n = g_nodes[index];
    n.model = buildSparkplugModel(index);
    const std::string& group = s.sparkplug.groupId;
    const std::string& node = s.sparkplug.edgeNodeId;
    n.birthTopic = sparkplugNodeTopic(group, "NBIRTH", node);
    n.dataTopic = sparkplugNodeTopic(group, "NDATA", node);
    n.deathTopic = sparkplugNodeTopic(group, "NDEATH", node);
    n.commandTopic = sparkplugNodeTopic(group, "NCMD", node);
    n.stateTopic = hasPrimaryHost(s) ? sparkplugStateTopic(s.sparkplug.primaryHostId) : std::string();
    n.bdSeq = 0;
    n.rebirthRequested.store(false);
}

void sparkplugPrepareAttempt(int index, MQTTAsync_willOptions& will)
{
    NodeState& n = g_nodes[index];
    n.hostState.store(-1);
    n.rebirthRequested.store(false);
    n.willPayload = encodeNodeDeath(n.bdSeq, mqttGetTime());
    will.topicName = n.deathTopic.c_str();
    will.message = nullptr;
    will.payload.data = n.willPayload.data();
    will.payload.len = static_cast<int>(n.willPayload.size());
    will.qos = kDeathQos;
    will.retained = 0;
}

void sparkplugSubscribe(MqttSessionInfo& s)
{
    const NodeState& n = g_nodes[s.index];
    MQTTAsync client = s.client.load();
    if (client == nullptr)
        return;
    for (const std::string* topic : { &n.commandTopic, &n.stateTopic }) {
        if (topic->empty())
            continue;
        const int rc = MQTTAsync_subscribe(client, topic->c_str(), kSubscribeQos, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            gLogger.error("[Session %s] subscribe('%s') failed rc=%d", s.name.c_str(), topic->c_str(), rc);
            continue;
        }
        s.subscribeCount.fetch_add(1);
        gLogger.info("[Session %s] subscribed to '%s' (QoS %d)", s.name.c_str(), topic->c_str(), kSubscribeQos);
    }
}

void sparkplugMessageArrived(MqttSessionInfo& s, const char* topic, int topicLen, const MQTTAsync_message& message)
{
    NodeState& n = g_nodes[s.index];
    if (topicIs(topic, topicLen, n.commandTopic))
        applyCommand(s, n, message);
    else if (!n.stateTopic.empty() && topicIs(topic, topicLen, n.stateTopic))
        applyState(s, n, message);
}

bool sparkplugStep(int index)
{
    MqttSessionInfo& s = g_sessions[index];
    NodeState& n = g_nodes[index];
    if (hasPrimaryHost(s) && n.hostState.load() == 0)
        return true;
    MutexLock lock(s.clientMutex);
    const bool hostReady = !hasPrimaryHost(s) || n.hostState.load() == 1;
    if (!hostReady)
        return false;
    // A request that arrives before the first birth is answered by it.
    const bool rebirth = n.rebirthRequested.exchange(false);
    if (!n.born || rebirth)
        publishBirthLocked(s, n);
    return false;
}

bool publishSparkplugData(int index)
{
    MqttSessionInfo& s = g_sessions[index];
    NodeState& n = g_nodes[index];
    MutexLock lock(s.clientMutex);
    if (!mayPublishLocked(s, n))
        return false;
    const int64_t now = mqttGetTime();
    const std::vector<SparkplugSample> samples = sparkplugChangedSamples(*n.model, now);
    if (samples.empty())
        return false;
    const uint64_t seq = nextSparkplugSeq(n.seq);
    const std::string payload = encodeNodeData(*n.model, samples, seq, now);
    if (!sendSessionMessageLocked(s, n.dataTopic, payload, kDataQos, 0))
        return false;
    n.seq = seq;
    const unsigned long long count = s.publishCount.fetch_add(1) + 1;
    s.lastPublishMs = now;
    recordSparkplugSamples(*n.model, samples);
    if (debugLogging())
        gLogger.debug("[Session %s] NDATA seq=%llu (%zu metrics, count=%llu)", s.name.c_str(),
            static_cast<unsigned long long>(seq), samples.size(), count);
    return true;
}

void sparkplugPublishDeath(int index)
{
    MqttSessionInfo& s = g_sessions[index];
    NodeState& n = g_nodes[index];
    MutexLock lock(s.clientMutex);
    const std::string payload = encodeNodeDeath(n.bdSeq, mqttGetTime());
    n.born = false;
    if (sendSessionMessageLocked(s, n.deathTopic, payload, kDeathQos, 0))
        gLogger.info("[Session %s] NDEATH bdSeq=%llu", s.name.c_str(), static_cast<unsigned long long>(n.bdSeq));
}

void sparkplugConnectionEnded(int index)
{
    MqttSessionInfo& s = g_sessions[index];
    NodeState& n = g_nodes[index];
    {
        MutexLock lock(s.clientMutex);
        n.born = false;
    }
    n.bdSeq = nextSparkplugSeq(n.bdSeq);
}
