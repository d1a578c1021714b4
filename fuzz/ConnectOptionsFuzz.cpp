// The connect options derived from a broker's and a session's integers.
// Checks, aborting on any violation, for any 32-bit values:
// - the retry intervals are at least 1 s, the maximum is not below the
//   minimum, and the library's millisecond count of the maximum fits an int
//   (no signed overflow on the way: the sanitized builds abort on one);
// - the keep-alive fits the 16 bits MQTT carries and is never negative;
// - the will and SSL records are handed over exactly when configured.
//
// Input layout: four 32-bit integers (ReconnectInterval, KeepAlive,
// SessionExpiryInterval, LastWillQos), then two flag bytes (will, TLS).
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "session/ConnectOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    MqttBrokerInfo broker;
    MqttSessionInfo session;
    broker.reconnectInterval = in.ConsumeIntegral<int32_t>();
    broker.keepAlive = in.ConsumeIntegral<int32_t>();
    session.sessionExpiryInterval = in.ConsumeIntegral<int32_t>();
    session.lastWillQos = in.ConsumeIntegral<int32_t>();
    if (in.ConsumeBool())
        session.lastWillTopic = "w";
    ResolvedTls tls;
    tls.useTls = in.ConsumeBool();

    ConnectOptionSet set;
    buildConnectOptions(set, session, broker, tls);
    const MQTTAsync_connectOptions& c = set.conn;
    if (c.minRetryInterval < 1 || c.maxRetryInterval < c.minRetryInterval)
        std::abort();
    if (static_cast<long long>(c.maxRetryInterval) * 1000 > INT_MAX)
        std::abort();
    if (c.keepAliveInterval < 0 || c.keepAliveInterval > 65535)
        std::abort();
    if (broker.keepAlive >= 1 && broker.keepAlive <= 65535 && c.keepAliveInterval != broker.keepAlive)
        std::abort();
    if ((c.will != nullptr) != !session.lastWillTopic.empty() || (c.ssl != nullptr) != tls.useTls)
        std::abort();
    return 0;
}
