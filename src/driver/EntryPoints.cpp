// The C entry points that the host looks up by name. Nothing may throw
// across this boundary.
#include <new>

#include "MQTTDriver.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

DRIVER_EXPORT IDDriver* create() { return new (std::nothrow) MQTT_Driver(); }

DRIVER_EXPORT void destroy(IDDriver* driver)
{
    if (driver == nullptr)
        return;
    delete driver;
}

DRIVER_EXPORT void resetDriver(IDDriver* driver)
{
    if (driver == nullptr)
        return;
    driver->stop();
    driver->onHotReload();
}
