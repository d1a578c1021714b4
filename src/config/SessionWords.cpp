/*
 * Maps configuration words to enum values by exact, case-sensitive comparison, so "pub" or an
 * empty word falls through to Other.
 */
#include "SessionWords.h"

SessionDirection directionOfWord(const std::string& word)
{
    if (word == "PUB")
        return SessionDirection::Publish;
    if (word == "SUB")
        return SessionDirection::Subscribe;
    return SessionDirection::Other;
}

PayloadKind payloadKindOfWord(const std::string& word)
{
    if (word == "JSON")
        return PayloadKind::Json;
    if (word == "BINARY")
        return PayloadKind::Binary;
    if (word == "RAW")
        return PayloadKind::Raw;
    if (word == "SPARKPLUG")
        return PayloadKind::Sparkplug;
    return PayloadKind::Other;
}

void resolveSessionWords(MqttSessionInfo& s)
{
    // Changing either word later needs another call, or dir and payload keep the old meaning.
    s.dir = directionOfWord(s.direction);
    s.payload = payloadKindOfWord(s.payloadType);
}
