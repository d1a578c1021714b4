// Readable forms of the MQTT 3.1.1 return codes and MQTT 5 reason codes a
// broker answers with, and of the client library's own failure codes.
#pragma once

#include <string>

// "reason 0x86 (Bad user name or password)": the code in hex, as the MQTT 5
// standard lists it, and the client library's name for it. A code the
// library does not know reads "reason 0xNN (unknown)".
std::string v5ReasonText(int reasonCode);

// " reason 0x87 (Not authorized)" for a failure report of a v5 call, or ""
// when it carries no reason: the library puts the broker's reason code in
// `reasonCode` for most answers but in `code` for a refused CONNECT, and
// its own errors (negative codes) have none.
std::string v5FailureReason(int code, int reasonCode);

// True for the refusals that say the broker does not speak the protocol
// version asked for: the 3.1.1 CONNACK return code 1 and the MQTT 5 reason
// 0x84 (Unsupported protocol version).
bool refusesProtocolVersion(int code);

// What a return code of the client library means: the MQTT 3.1.1 CONNACK
// codes 1..5 in words, a negative code as the library's own error text.
std::string returnCodeMeaning(int code);
