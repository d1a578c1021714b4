#include "ReasonText.h"

// The header declares C functions without a C++ linkage block.
extern "C" {
#include <MQTTReasonCodes.h>
}

#include <cstdio>

std::string v5ReasonText(int reasonCode)
{
    const char* name = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(reasonCode));
    char text[96];
    std::snprintf(text, sizeof text, "reason 0x%02x (%s)", reasonCode & 0xff, name != nullptr ? name : "unknown");
    return text;
}

std::string v5FailureReason(int code, int reasonCode)
{
    if (reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR)
        return " " + v5ReasonText(reasonCode);
    if (code >= MQTTREASONCODE_UNSPECIFIED_ERROR && code <= 0xff)
        return " " + v5ReasonText(code);
    return "";
}

bool refusesProtocolVersion(int code) { return code == 1 || code == MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION; }
