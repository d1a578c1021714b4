// The one way a session's messages leave the driver.
#pragma once

#include <string>

#include "config/MqttRecords.h"
#include "config/ThreadSafety.h"

// Sends `payload` on `topic` through the session's current client. The
// caller holds s.clientMutex (so the handle cannot be destroyed meanwhile and
// messages of one session leave in the order of their calls). False, with a
// warning logged, when the session is not connected or the library refuses.
bool sendSessionMessageLocked(MqttSessionInfo& s, const std::string& topic, const std::string& payload, int qos,
    int retained) MQTT_REQUIRES(s.clientMutex);
