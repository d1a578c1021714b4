// The driver's implementation of the host interface.
//
// The object holds only the lifecycle of one start; the driver's state lives
// in the global tables. One started object per loaded library at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"
#include "config/ThreadSafety.h"

class MQTT_Driver : public IDDriver
{
public:
    MQTT_Driver() = default;
    ~MQTT_Driver() override;

    // Lifecycle (MQTTDriverLifecycle.cpp). start and stop serialise on
    // lifecycleMutex; status reads `running` without it.
    int start(const std::string& path) override;
    void stop() override;
    int restart() override;
    std::string status() override;
    int onHotReload() override;

    // Tag exchange (TagExchange.cpp). Any host thread, any time; no
    // object lock.
    int readTag(int index, ExternTagData* out) override;
    int writeTag(int index, ExternTagData* in) override;
    int readTagBuffer(int index, std::vector<ExternTagData>& out) override;
    int writeTagBuffer(int index, const std::vector<ExternTagData>& in) override;

    // Publishes the tag's session at once when it is a "PUB" session in
    // publish mode 0. Runs on the writing host thread.
    static void manualPublishOnWrite(int index);
    // Empties the table counts and logs; takes no lock, stops nothing.
    static void resetGlobals();

private:
    std::thread initThread MQTT_GUARDED_BY(lifecycleMutex); // joined by stop
    std::atomic<bool> running { false };
    Mutex lifecycleMutex;
};

// Body of the initialisation thread: loads the configuration, sizes the tag
// queues, runs one thread per runnable session and waits for all of them.
int MQTT_Init(std::string path);
