#include "SessionCallbacks.h"

#include <atomic>
#include <cstring>

#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"
#include "payload/InboundDecode.h"
#include "SessionWake.h"
#include "SparkplugSession.h"

static MqttSessionInfo& sessionOf(void* context) { return *static_cast<MqttSessionInfo*>(context); }

static void subscribeSession(MqttSessionInfo& s)
{
    if (isSparkplugSession(s)) {
        sparkplugSubscribe(s);
        return;
    }
    if (s.dir != SessionDirection::Subscribe || s.topic.empty())
        return;
    MQTTAsync client = s.client.load();
    if (client == nullptr)
        return;
    const int rc = MQTTAsync_subscribe(client, s.topic.c_str(), s.qos, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        sessionProblem(s, OrvikLogger::Error, "[Session %s] subscribe('%s') failed rc=%d", s.name.c_str(),
                       s.topic.c_str(), rc);
        return;
    }
    s.subscribeCount.fetch_add(1);
    gLogger.info("[Session %s] subscribed to '%s' (QoS %d)", s.name.c_str(), s.topic.c_str(), s.qos);
}

// The library may report one connection both through onSuccess and through
// the connected handler; only the first report of a connection acts. A report for a client the
// session thread has already cleared (an answer arriving during teardown) is
// for a client about to go.
static void markConnected(MqttSessionInfo& s)
{
    if (s.client.load() == nullptr)
        return;
    if (s.connected.exchange(true))
        return;
    s.connectCount.fetch_add(1);
    noteConnectionUp(s.counters, steadyNowMs());
    gLogger.info("[Session %s] connected to broker", s.name.c_str());
    subscribeSession(s);
    wakeSession(s.index); // last, so the thread acts on a finished report
}

void onConnectSuccess(void* context, MQTTAsync_successData* /*response*/) { markConnected(sessionOf(context)); }

void onConnected(void* context, char* /*cause*/) { markConnected(sessionOf(context)); }

namespace {
std::atomic<uint64_t> g_connectFailures[kMaxSessions];
}

uint64_t connectFailureCount(int sessionIndex) { return g_connectFailures[sessionIndex].load(); }

void onConnectFailure(void* context, MQTTAsync_failureData* response)
{
    MqttSessionInfo& s = sessionOf(context);
    s.connected.store(false);
    sessionProblem(s, OrvikLogger::Warn, "[Session %s] connect failed rc=%d", s.name.c_str(),
                   response ? response->code : -1);
    g_connectFailures[s.index].fetch_add(1);
    wakeSession(s.index);
}

void connectionLost(void* context, char* cause)
{
    MqttSessionInfo& s = sessionOf(context);
    s.connected.store(false);
    s.lostCount.fetch_add(1);
    noteConnectionDown(s.counters, steadyNowMs());
    sessionProblem(s, OrvikLogger::Warn, "[Session %s] connection lost: %s", s.name.c_str(), cause ? cause : "unknown");
    markSessionNotTopical(s.index);
    // Last: the thread tears the client down and may reconnect at once, so
    // the log line and the not-topical mark must come before it wakes.
    wakeSession(s.index);
}

int messageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message)
{
    MqttSessionInfo& s = sessionOf(context);
    s.receiveCount.fetch_add(1);
    countUp(s.counters.bytesIn, message->payloadlen > 0 ? static_cast<uint64_t>(message->payloadlen) : 0);
    if (debugLogging()) {
        const int shownLen = topicLen != 0 ? topicLen : static_cast<int>(std::strlen(topicName));
        gLogger.debug("[Session %s] message on '%.*s' (%d bytes)", s.name.c_str(), shownLen, topicName,
                      message->payloadlen);
    }
    if (isSparkplugSession(s))
        sparkplugMessageArrived(s, topicName, topicLen, *message);
    else
        applyPayloadToSession(s.index, message->payload, message->payloadlen);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}
