#include "SessionCallbacks.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "InboundHandoff.h"
#include "ReasonText.h"
#include "SessionCallbacksV5.h"
#include "SessionWake.h"
#include "SparkplugSession.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"
#include "payload/InboundDecode.h"

static MqttSessionInfo& sessionOf(void* context) { return *static_cast<MqttSessionInfo*>(context); }

void logFailureReason(const MqttSessionInfo& s, int code, const char* libraryMessage)
{
    const std::string message
        = libraryMessage != nullptr && *libraryMessage != '\0' ? libraryMessage : "no message from the client library";
    // OpenSSL queues no error for a certificate that names another host or
    // for a port that speaks no TLS, so the hint comes from here.
    const char* tlsHint = code == MQTTASYNC_FAILURE && s.attemptUsesTls.load()
        ? "; over TLS, where no TLS line came before it: the broker's certificate does not name Host, or "
          "the port does not speak TLS"
        : "";
    gLogger.warn("[Session %s] reason: %s; rc=%d: %s%s", s.name.c_str(), message.c_str(), code,
        returnCodeMeaning(code).c_str(), tlsHint);
}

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
    MQTTAsync_responseOptions opts = subscribeResponseOptions(s);
    const int rc = MQTTAsync_subscribe(client, s.topic.c_str(), s.qos, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        sessionProblem(
            s, OrvikLogger::Error, "[Session %s] subscribe('%s') failed rc=%d", s.name.c_str(), s.topic.c_str(), rc);
        logFailureReason(s, rc, nullptr);
        return;
    }
    s.subscribeCount.fetch_add(1);
    gLogger.info("[Session %s] subscribed to '%s' (QoS %d)", s.name.c_str(), s.topic.c_str(), s.qos);
}

// The library may report one connection both through onSuccess and through
// the connected handler; only the first report of a connection acts. A
// report for a client the session thread has already cleared (an answer
// arriving during teardown), or for a client whose connection was lost (the
// library connecting it again by itself), is for a client about to go.
static void markConnected(MqttSessionInfo& s)
{
    if (s.client.load() == nullptr || s.clientLost.load())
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

namespace
{
std::atomic<uint64_t> g_connectFailures[kMaxSessions];
}

uint64_t connectFailureCount(int sessionIndex) { return g_connectFailures[sessionIndex].load(); }

// A failed attempt leaves the session's tags as stale as a lost connection
// does: a host must not read their values as fresh while the broker is out
// of reach. A report for a client the session thread has already cleared
// concerns a client on its way out and marks nothing.
void finishConnectFailure(MqttSessionInfo& s)
{
    if (s.client.load() != nullptr)
        markSessionNotTopical(s.index);
    g_connectFailures[s.index].fetch_add(1);
    wakeSession(s.index);
}

void onConnectFailure(void* context, MQTTAsync_failureData* response)
{
    MqttSessionInfo& s = sessionOf(context);
    s.connected.store(false);
    if (response != nullptr && refusesProtocolVersion(response->code))
        s.versionRefused.store(true);
    sessionProblem(
        s, OrvikLogger::Warn, "[Session %s] connect failed rc=%d", s.name.c_str(), response ? response->code : -1);
    logFailureReason(s, response ? response->code : -1, response ? response->message : nullptr);
    finishConnectFailure(s);
}

// OpenSSL's error queue, one line per call: why a handshake or a
// certificate failed. The text names files, hosts and certificate fields,
// never a key's content or a password.
// OpenSSL writes "thread:error:code:library:function:reason:file:line:data";
// the library, function, reason and data are what a reader needs.
static std::string readableTlsError(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t colon = text.find(':'); colon != std::string::npos && fields.size() < 8; colon = text.find(':', from)) {
        fields.push_back(text.substr(from, colon - from));
        from = colon + 1;
    }
    fields.push_back(text.substr(from));
    if (fields.size() < 9 || fields[1] != "error")
        return text;
    std::string out = fields[3] + ", " + fields[4] + ": " + fields[5];
    return fields[8].empty() ? out : out + " (" + fields[8] + ")";
}

int onTlsError(const char* text, size_t length, void* context)
{
    const MqttSessionInfo& s = sessionOf(context);
    gLogger.warn("[Session %s] TLS: %s", s.name.c_str(), readableTlsError(std::string(text, length)).c_str());
    return 1; // go on with the next queued error
}

void connectionLost(void* context, char* cause)
{
    MqttSessionInfo& s = sessionOf(context);
    // One loss per client: a client the library connected again by itself
    // after its loss is not the session's connection, nor is its next loss.
    if (s.clientLost.exchange(true))
        return;
    s.connected.store(false);
    s.lostCount.fetch_add(1);
    noteConnectionDown(s.counters, steadyNowMs());
    sessionProblem(s, OrvikLogger::Warn, "[Session %s] connection lost: %s", s.name.c_str(), cause ? cause : "unknown");
    handOffLoss(s.index);
    // Last: the thread tears the client down and may reconnect at once, so
    // the log line and the not-topical mark must come before it wakes.
    wakeSession(s.index);
}

// A message counts as received once its values are in the tags, so that
// whoever sees the count also sees the values.
int messageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message)
{
    MqttSessionInfo& s = sessionOf(context);
    const int64_t arrivedMs = mqttGetTime();
    countUp(s.counters.bytesIn, message->payloadlen > 0 ? static_cast<uint64_t>(message->payloadlen) : 0);
    if (debugLogging()) {
        const int shownLen = topicLen != 0 ? topicLen : static_cast<int>(std::strlen(topicName));
        gLogger.debug(
            "[Session %s] message on '%.*s' (%d bytes)", s.name.c_str(), shownLen, topicName, message->payloadlen);
    }
    if (isSparkplugSession(s)) {
        sparkplugMessageArrived(s, topicName, topicLen, *message);
        s.receiveCount.fetch_add(1);
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topicName);
        return 1;
    }
    MQTTAsync_free(topicName); // decoding never looks at the topic
    handOffMessage(s.index, message, arrivedMs);
    return 1;
}
