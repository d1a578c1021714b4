/*
 * Checks a broker or session record against the limits of the wire and returns the first breach as
 * text for the log, or an empty string. The message gives the size and the limit, built from the
 * attribute's label and byte count.
 */
#include "ConfigLimits.h"

namespace
{

std::string tooLong(const char* attribute, size_t bytes, int limit, const char* what)
{
    return std::string(attribute) + " is " + std::to_string(bytes) + " bytes, over " + std::to_string(limit) + ", "
        + what;
}

// The first of the session's MQTT texts that does not fit, or empty.
std::string textRefusal(const char* attribute, const std::string& text)
{
    // The limit itself still fits: 65535 bytes pass, 65536 are refused.
    if (text.size() <= static_cast<size_t>(kMaxMqttTextBytes))
        return "";
    return tooLong(attribute, text.size(), kMaxMqttTextBytes, "the most an MQTT text can carry");
}

} // namespace

std::string brokerRefusal(const MqttBrokerInfo& broker)
{
    if (broker.host.size() > static_cast<size_t>(kMaxHostBytes))
        return tooLong("Host", broker.host.size(), kMaxHostBytes, "the longest host name");
    if (broker.keepAlive > kMaxKeepAliveSeconds)
        return "KeepAlive " + std::to_string(broker.keepAlive) + " is over " + std::to_string(kMaxKeepAliveSeconds)
            + ", the most seconds MQTT can carry";
    return "";
}

std::string sessionRefusal(const MqttSessionInfo& session)
{
    // A session without a ClientId goes by its name, so the name is measured instead and the label
    // below says so.
    const std::string& clientId = session.clientId.empty() ? session.name : session.clientId;
    // The order decides what is reported: if Topic and Password are both too long, only Topic is
    // named. The entries refer to the session's strings and copy none.
    const struct {
        const char* attribute;
        const std::string& text;
    } texts[] = {
        { "Topic", session.topic },
        { session.clientId.empty() ? "Name (the client id)" : "ClientId", clientId },
        { "Username", session.username },
        { "Password", session.password },
        { "LastWillTopic", session.lastWillTopic },
        { "LastWillPayload", session.lastWillPayload },
        { "GroupId", session.sparkplug.groupId },
        { "EdgeNodeId", session.sparkplug.edgeNodeId },
        { "PrimaryHostId", session.sparkplug.primaryHostId },
    };
    for (const auto& t : texts) {
        std::string why = textRefusal(t.attribute, t.text);
        if (!why.empty())
            return why;
    }
    return "";
}
