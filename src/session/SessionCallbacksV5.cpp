/*
 * Logs what an MQTT 5 broker refuses or ends, with its reason code and reason string, and feeds
 * connection changes into the code the 3.1.1 callbacks use, so both versions keep the same session
 * state. A connect success goes on to onConnectSuccess, a failure ends in finishConnectFailure and
 * a DISCONNECT in connectionLost. The two option builders at the end attach the subscribe and
 * publish callbacks.
 */
#include "SessionCallbacksV5.h"

#include <string>

#include "ReasonText.h"
#include "SessionCallbacks.h"
#include "config/MqttGlobals.h"
#include "config/SessionProblem.h"

namespace
{

// The context must be the address of a MqttSessionInfo; it is cast back unchecked.
MqttSessionInfo& sessionOf(void* context) { return *static_cast<MqttSessionInfo*>(context); }

// The reason string a broker may add to its reason code.
std::string reasonString(MQTTProperties* props)
{
    if (props == nullptr)
        return "";
    MQTTProperty* p = MQTTProperties_getProperty(props, MQTTPROPERTY_CODE_REASON_STRING);
    if (p == nullptr || p->value.data.data == nullptr)
        return "";
    // The value carries its own length, so the copy looks for no terminating zero. The leading
    // colon lets callers append the result as it is, empty or not.
    return ": " + std::string(p->value.data.data, static_cast<size_t>(p->value.data.len));
}

void onSubscribeFailure5(void* context, MQTTAsync_failureData5* response)
{
    MqttSessionInfo& s = sessionOf(context);
    // Without a response both codes become -1, for which v5FailureReason gives no text.
    const int code = response != nullptr ? response->code : -1;
    const int reason = response != nullptr ? response->reasonCode : -1;
    sessionProblem(s, OrvikLogger::Error, "[Session %s] subscribe('%s') refused rc=%d%s%s", s.name.c_str(),
        s.topic.c_str(), code, v5FailureReason(code, reason).c_str(),
        response != nullptr ? reasonString(&response->properties).c_str() : "");
}

// A SUBACK whose reason code is an error comes back through the success
// callback; it is a refusal all the same.
void onSubscribeSuccess5(void* context, MQTTAsync_successData5* response)
{
    if (response == nullptr)
        return;
    // One filter per call: the reason is `reasonCode` (`alt.sub` is only
    // filled by subscribeMany).
    const int reason = response->reasonCode;
    // The granted QoS values 0 to 2 lie below 0x80 and end here without a line.
    if (reason < MQTTREASONCODE_UNSPECIFIED_ERROR)
        return;
    MqttSessionInfo& s = sessionOf(context);
    // The reason is passed as `code` with 0 beside it, so the second test of v5FailureReason names
    // it: 0x87 prints as rc=135 and then its text.
    sessionProblem(s, OrvikLogger::Error, "[Session %s] subscribe('%s') refused rc=%d%s%s", s.name.c_str(),
        s.topic.c_str(), reason, v5FailureReason(reason, 0).c_str(), reasonString(&response->properties).c_str());
}

void onPublishFailure5(void* context, MQTTAsync_failureData5* response)
{
    MqttSessionInfo& s = sessionOf(context);
    const int code = response != nullptr ? response->code : -1;
    const int reason = response != nullptr ? response->reasonCode : -1;
    sessionProblem(s, OrvikLogger::Warn, "[Session %s] publish to '%s' refused rc=%d%s%s", s.name.c_str(),
        s.topic.c_str(), code, v5FailureReason(code, reason).c_str(),
        response != nullptr ? reasonString(&response->properties).c_str() : "");
}

} // namespace

// onConnectSuccess ignores its response, so null will do.
void onConnectSuccess5(void* context, MQTTAsync_successData5* /*response*/) { onConnectSuccess(context, nullptr); }

void onConnectFailure5(void* context, MQTTAsync_failureData5* response)
{
    MqttSessionInfo& s = sessionOf(context);
    s.connected.store(false);
    const int code = response != nullptr ? response->code : -1;
    const int reason = response != nullptr ? response->reasonCode : -1;
    const std::string why = v5FailureReason(code, reason);
    // Either field can hold the refusal. The flag is stored before finishConnectFailure wakes the
    // session thread, so that the thread finds it set.
    if (refusesProtocolVersion(code) || refusesProtocolVersion(reason)) {
        s.versionRefused.store(true);
        sessionProblem(s, OrvikLogger::Warn, "[Session %s] broker refuses MQTT 5 (rc=%d%s) — trying the next broker",
            s.name.c_str(), code, why.c_str());
    } else {
        sessionProblem(s, OrvikLogger::Warn, "[Session %s] connect failed rc=%d%s%s", s.name.c_str(), code, why.c_str(),
            response != nullptr ? reasonString(&response->properties).c_str() : "");
    }
    finishConnectFailure(s);
}

void onDisconnected5(void* context, MQTTProperties* properties, enum MQTTReasonCodes reasonCode)
{
    MqttSessionInfo& s = sessionOf(context);
    // Logged first, so the broker's reason stands above the general loss line, and appears even
    // when connectionLost returns early for a client already marked lost.
    sessionProblem(s, OrvikLogger::Warn, "[Session %s] broker disconnected the session: %s%s", s.name.c_str(),
        v5ReasonText(reasonCode).c_str(), reasonString(properties).c_str());
    // The library reports a broker's DISCONNECT here only, never through
    // connectionLost, yet the connection is gone all the same.
    static char cause[] = "the broker sent DISCONNECT";
    // The cause is an array because connectionLost takes a non-const pointer, to which a string
    // literal does not convert.
    connectionLost(context, cause);
}

MQTTAsync_responseOptions subscribeResponseOptions(MqttSessionInfo& session)
{
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    if (session.mqttVersion.load() != MQTTVERSION_5)
        return opts;
    // Both outcomes are registered, since an error SUBACK can arrive as a success.
    opts.onSuccess5 = onSubscribeSuccess5;
    opts.onFailure5 = onSubscribeFailure5;
    opts.context = &session;
    return opts;
}

MQTTAsync_responseOptions publishResponseOptions(MqttSessionInfo& session)
{
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    if (session.mqttVersion.load() != MQTTVERSION_5)
        return opts;
    // No success callback is set, so an accepted publish is not reported here.
    opts.onFailure5 = onPublishFailure5;
    opts.context = &session;
    return opts;
}
