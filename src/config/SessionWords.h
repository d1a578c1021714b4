// The session words the driver acts on.
//
// Direction and PayloadType are compared once, at load, and the session
// record keeps both the word (for logs and check) and its meaning.
#pragma once

#include <string>

#include "MqttRecords.h"

// "PUB" publishes, "SUB" subscribes; any other word neither.
SessionDirection directionOfWord(const std::string& word);

// "JSON", "BINARY", "RAW" and "SPARKPLUG"; any other word is Other, which
// publishes as JSON and reads the whole payload as one number (as does a
// subscribing SPARKPLUG session).
PayloadKind payloadKindOfWord(const std::string& word);

// Sets the session's `dir` and `payload` from its `direction` and
// `payloadType` words. Loader, or whoever writes the words of a record.
void resolveSessionWords(MqttSessionInfo& s);
