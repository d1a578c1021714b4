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

bool refusesProtocolVersion(int code) { return code == 1 || code == MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION; }
