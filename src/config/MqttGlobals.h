// The driver's global tables and settings.
//
// They exist from library load to unload. The loader (initialisation thread)
// fills them before any session thread starts; afterwards they are read
// without locks. The counts are raised with release order only after the
// record at the new position is complete and read with acquire order, so a
// host thread that reads a count during a load never sees a half-filled record.
#pragma once

#include <atomic>
#include <string>

#include "MqttRecords.h"
#include "OrvikLogger.h"
#include "StatusSettings.h"

extern OrvikLogger::Logger gLogger;

extern std::string g_drvName;
extern std::string g_drvType;
extern MqttDefaults g_defaults;
extern MqttBrokerInfo g_brokers[kMaxBrokers];
extern MqttSessionInfo g_sessions[kMaxSessions];
extern MqttTagInfo g_mqttTagArr[kMaxTags];
extern std::string g_filename;

extern std::atomic<int> g_brokerCount;
extern std::atomic<int> g_sessionCount;
extern std::atomic<int> g_mqttTagCount;

extern int g_DefaultQuality;
extern int g_logLevel;
extern int g_loggingEnable;

// The run flag of the whole driver: set by start, cleared by stop, watched by
// every session thread. Sequentially consistent.
extern std::atomic<bool> MQTTdrvrunning;

// Names the driver's logger and sets its level. The driver's hot paths (one
// debug line per message and per changed tag) test g_debugLogging before
// they format anything, so a logger above debug costs them one load.
// Initialisation thread (or a tool's main thread) only.
void initDriverLogger(const std::string& name, OrvikLogger::Level level);
extern std::atomic<bool> g_debugLogging;
inline bool debugLogging() { return g_debugLogging.load(std::memory_order_relaxed); }

inline int brokerCount() { return g_brokerCount.load(std::memory_order_acquire); }
inline int sessionCount() { return g_sessionCount.load(std::memory_order_acquire); }
inline int tagCount() { return g_mqttTagCount.load(std::memory_order_acquire); }

// Held exclusively by the initialisation thread while it loads a
// configuration, and shared by a host write from its index check to the end
// of its publish: a write that began before a restart must not read broker,
// session or tag records while the next load rewrites them. Taken before any
// clientMutex; never inside a client-library callback.
extern SharedMutex g_configLock;

// Empties the three tables by setting their counts to 0; the records stay.
extern "C" void Re_init_all_globle_variable();

// Puts the tables' counts and everything a load reads from <Drv> and
// <Defaults> back to their values at library load, so that a load is judged
// on its own file alone. The records themselves are left for the next load
// to overwrite. Initialisation thread, or a tool's or test's main thread,
// with no session thread running.
void resetConfigTables();
