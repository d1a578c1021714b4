/*
 * Turns numeric results into log text across three ranges: small MQTT 3.1.1 return codes, MQTT 5
 * reason codes whose errors start at 0x80, and the client library's negative errors.
 */
#include "ReasonText.h"

// The header declares C functions without a C++ linkage block.
#include <MQTTAsync.h>

extern "C" {
#include <MQTTReasonCodes.h>
}

#include <cstdio>

std::string v5ReasonText(int reasonCode)
{
    const char* name = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(reasonCode));
    char text[96];
    // The mask limits the hex to two digits, while the name lookup gets the unmasked value;
    // snprintf cuts the text at 95 characters.
    std::snprintf(text, sizeof text, "reason 0x%02x (%s)", reasonCode & 0xff, name != nullptr ? name : "unknown");
    return text;
}

std::string v5FailureReason(int code, int reasonCode)
{
    // An error in `reasonCode` wins. With `reasonCode` 0 and `code` 0x87 the second test answers,
    // and with both at -1 neither does.
    if (reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR)
        return " " + v5ReasonText(reasonCode);
    if (code >= MQTTREASONCODE_UNSPECIFIED_ERROR && code <= 0xff)
        return " " + v5ReasonText(code);
    return "";
}

bool refusesProtocolVersion(int code) { return code == 1 || code == MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION; }

std::string returnCodeMeaning(int code)
{
    switch (code) {
    case 0:
        return "accepted";
    case 1:
        return "the broker does not accept this MQTT protocol version";
    case 2:
        return "the broker rejects the client id";
    case 3:
        return "the broker's MQTT service is unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorized";
    default:
        break;
    }
    if (code > 0)
        return "a return code MQTT 3.1.1 does not define";
    // The library's word for this one is "Failure", which says nothing.
    if (code == MQTTASYNC_FAILURE)
        return "no MQTT connection came about: the port is closed, the host unreachable or unknown, the "
               "connection was closed before the broker answered, or TLS failed (see the TLS lines)";
    // Only negative codes get here, as 0 and the positive ones have returned above.
    const char* text = MQTTAsync_strerror(code);
    return text != nullptr ? std::string("the client library's error: ") + text : "an unknown client library error";
}
