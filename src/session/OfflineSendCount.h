// The session's traffic counters for one send of the offline buffer, shared
// by the publishing thread's send and the session thread's replay.
#pragma once

#include "OfflineEntry.h"
#include "config/MqttRecords.h"

void countSend(MqttSessionInfo& session, const OfflineEntry& entry, int rc);
