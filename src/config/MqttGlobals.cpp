// Definitions of every global of the driver, in one translation unit so that
// they are constructed in this order at library load and destroyed in the
// reverse order at unload.
#include "MqttGlobals.h"

OrvikLogger::Logger gLogger;
std::string g_drvName;
std::string g_drvType;
MqttDefaults g_defaults;
StatusSettings g_status;
MqttBrokerInfo g_brokers[kMaxBrokers];
MqttSessionInfo g_sessions[kMaxSessions];
SharedMutex g_configLock;
std::string g_filename;

// Zero-initialised: the counts, the settings and the whole tag table.
MqttTagInfo g_mqttTagArr[kMaxTags];
std::atomic<int> g_brokerCount { 0 };
std::atomic<int> g_sessionCount { 0 };
std::atomic<int> g_mqttTagCount { 0 };
int g_DefaultQuality = 64;
int g_logLevel = 0;
int g_loggingEnable = 0;
std::atomic<bool> MQTTdrvrunning { false };
std::atomic<bool> g_debugLogging { true }; // until a level is set, nothing is filtered out

void initDriverLogger(const std::string& name, OrvikLogger::Level level)
{
    gLogger.init(name, level);
    g_debugLogging.store(level <= OrvikLogger::Debug, std::memory_order_relaxed);
}

void resetConfigTables()
{
    Re_init_all_globle_variable();
    g_defaults = MqttDefaults {};
    g_DefaultQuality = 64;
    g_logLevel = 0;
    g_loggingEnable = 0;
    g_drvName.clear();
    g_drvType.clear();
}

// Exported from the plug-in for hosts that reset the tables directly.
extern "C" __attribute__((visibility("default"))) void Re_init_all_globle_variable()
{
    g_brokerCount.store(0, std::memory_order_release);
    g_sessionCount.store(0, std::memory_order_release);
    g_mqttTagCount.store(0, std::memory_order_release);
}
