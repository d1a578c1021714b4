#include "ConnectOptionsV5.h"

#include "SessionCallbacksV5.h"

int attemptMqttVersion(const MqttBrokerInfo& broker, bool fallback31)
{
    if (broker.protocolVersion == 5)
        return MQTTVERSION_5;
    return fallback31 ? MQTTVERSION_3_1 : MQTTVERSION_3_1_1;
}

void applyProtocolVersion(
    MQTTAsync_connectOptions& conn, ConnectPropertySet& props, const MqttSessionInfo& session, int mqttVersion)
{
    conn.MQTTVersion = mqttVersion;
    if (mqttVersion != MQTTVERSION_5)
        return;
    // The library refuses a v5 connect that sets the 3.1.1 flag.
    conn.cleanstart = session.cleanSession;
    conn.cleansession = 0;
    MQTTProperty& expiry = props.entries[0];
    expiry.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
    expiry.value.integer4
        = session.sessionExpiryInterval > 0 ? static_cast<unsigned>(session.sessionExpiryInterval) : 0;
    props.props.array = props.entries;
    props.props.count = props.props.max_count = 1;
    props.props.length = 1 + 4; // the identifier byte and the four-byte integer, as the library counts them
    conn.connectProperties = &props.props;
    // The library takes either the 3.1.1 pair or the v5 pair, never both.
    conn.onSuccess = nullptr;
    conn.onFailure = nullptr;
    conn.onSuccess5 = onConnectSuccess5;
    conn.onFailure5 = onConnectFailure5;
}

int createSessionClient(
    MQTTAsync* handle, const char* uri, const char* clientId, int mqttVersion, MQTTClient_persistence* persistence)
{
    const int type = persistence != nullptr ? MQTTCLIENT_PERSISTENCE_USER : MQTTCLIENT_PERSISTENCE_NONE;
    if (mqttVersion != MQTTVERSION_5)
        return MQTTAsync_create(handle, uri, clientId, type, persistence);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    return MQTTAsync_createWithOptions(handle, uri, clientId, type, persistence, &create);
}
