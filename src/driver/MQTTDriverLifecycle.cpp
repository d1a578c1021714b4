// start, stop, restart, status and hot reload of the driver, and the
// initialisation thread.
#include <cstdio>
#include <system_error>

#include "ConfigurationLoad.h"
#include "MQTTDriver.h"
#include "StatusMonitor.h"
#include "config/BrokerChain.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "payload/DecodeBounds.h"
#include "session/ClientTeardown.h"
#include "session/SessionThread.h"
#include "session/SessionWake.h"
#include "session/StatusTopic.h"
#include "tags/TagQueues.h"

static bool sessionRunnable(const MqttSessionInfo& s)
{
    switch (sessionIdleReason(s)) {
    case SessionIdle::Runs:
        return true;
    case SessionIdle::Disabled:
        gLogger.info("Session '%s' disabled — skipping", s.name.c_str());
        return false;
    case SessionIdle::NoBroker:
        return false; // the loader has warned already
    case SessionIdle::BrokerDisabled:
        gLogger.info("Session '%s' broker disabled — skipping", s.name.c_str());
        return false;
    }
    return false;
}

// A session the system refuses a thread for is logged and left out; the
// others still run.
static void startSessionThread(std::vector<std::thread>& threads, int index)
{
    try {
        threads.emplace_back(sessionThread, index);
    } catch (const std::system_error& e) {
        gLogger.error("[Session %s] cannot start its thread: %s", g_sessions[index].name.c_str(), e.what());
    }
}

int MQTT_Init(std::string path)
{
    const int64_t startWallMs = mqttGetTime();
    std::fflush(stdout);
    initDriverLogger("MQTT_Client", OrvikLogger::Info);
    g_filename = path;
    gLogger.info("MQTT_Init()");
    {
        ExclusiveLock lock(g_configLock);
        loadConfiguration(path);
        renewStatusIdentity(startWallMs);
    }
    replaceTagQueues(tagCount());
    ensureLibraryAnchorClient();
    std::vector<std::thread> threads;
    const int sessions = sessionCount();
    for (int i = 0; i < sessions; ++i)
        if (sessionRunnable(g_sessions[i]))
            startSessionThread(threads, i);
    StatusMonitor monitor;
    monitor.run();
    for (std::thread& t : threads)
        t.join();
    monitor.logStop();
    return 0;
}

MQTT_Driver::~MQTT_Driver() { MQTT_Driver::stop(); }

int MQTT_Driver::start(const std::string& path)
{
    std::fputs(" MQTT Client driver started\r\n", stdout);
    MutexLock lock(lifecycleMutex);
    if (running.load())
        return 1;
    running.store(true);
    MQTTdrvrunning.store(true);
    stopInboundDecoding(false);
    Re_init_all_globle_variable();
    // A refused thread is reported here rather than thrown into the host; the
    // object counts as started, and stop returns it to stopped.
    try {
        initThread = std::thread(MQTT_Init, path);
    } catch (const std::system_error& e) {
        gLogger.error("[MQTT Driver] cannot start the initialisation thread: %s", e.what());
        return 0;
    }
    return 1;
}

void MQTT_Driver::stop()
{
    MutexLock lock(lifecycleMutex);
    if (!running.load())
        return;
    running.store(false);
    MQTTdrvrunning.store(false);
    stopInboundDecoding(true); // a large message being decoded does not hold the stop
    wakeAllSessions(); // sleeping session threads see the cleared flag now
    if (initThread.joinable())
        initThread.join();
    gLogger.info("[MQTT Driver] MQTT Driver stopped");
}

int MQTT_Driver::restart()
{
    stop();
    return 1;
}

std::string MQTT_Driver::status() { return running.load() ? "Running" : "Stopped"; }

int MQTT_Driver::onHotReload()
{
    gLogger.info("[MQTT Driver] MQTT Driver hot reload");
    resetGlobals();
    return 1;
}

void MQTT_Driver::resetGlobals()
{
    Re_init_all_globle_variable();
    gLogger.info("[MQTT Driver] MQTT Driver globals reset");
}
