// The C entry points that the host looks up by name. Nothing may throw
// across this boundary.
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "MQTTDriver.h"
#include "session/StatusTopic.h"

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

// The status document (session < 0) or one session's entry, as text with a
// NUL byte in `out` when `capacity` allows; the text's length, or -1 for a
// session outside the table (docs/status.md).
DRIVER_EXPORT int mqttDriverStatus(int session, char* out, int capacity)
{
    std::string text;
    try {
        if (!statusTextFor(session, text))
            return -1;
    } catch (...) {
        return -1;
    }
    const size_t length = text.size() < static_cast<size_t>(INT_MAX) ? text.size() : static_cast<size_t>(INT_MAX) - 1;
    if (out != nullptr && capacity > 0) {
        const size_t n = length < static_cast<size_t>(capacity) ? length : static_cast<size_t>(capacity) - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return static_cast<int>(length);
}
