// The driver plug-in as a host loads it: dlopen and its three C entry points.
#pragma once

#include <string>

#include "DriverStatus.h"
#include "IDDriver.h"

namespace drvrun
{

struct Plugin {
    void* lib = nullptr;
    IDDriverCreateFn create = nullptr;
    IDDriverDestroyFn destroy = nullptr;
    IDDriverResetFn reset = nullptr;
    StatusFn status = nullptr; // optional: null for a plug-in without mqttDriverStatus
};

// libmqtt_driver.so beside the drvhost executable, or in the library folder
// next to an installed drvhost's bin/.
std::string defaultDriverPath();

// Loads the plug-in at `path` and finds create, destroy and resetDriver.
// False, with a one-line reason, when any of that fails.
bool openPlugin(std::string path, Plugin& p, std::string& error);

} // namespace drvrun
