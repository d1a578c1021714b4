/*
 * Formats a line, then hands the same text to the logger and to the session's last-error record.
 */
#include "SessionProblem.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Clock.h"
#include "MqttGlobals.h"

void sessionProblem(MqttSessionInfo& s, OrvikLogger::Level level, const char* format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string longLine;
    const char* line = buf;
    // n excludes the terminator: 511 characters fit, 512 need the longer buffer.
    if (n >= static_cast<int>(sizeof buf)) {
        longLine.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&longLine[0], longLine.size(), format, again);
        line = longLine.c_str();
    }
    va_end(again);
    if (n < 0)
        line = format;
    if (level == OrvikLogger::Error)
        gLogger.error("%s", line);
    else
        gLogger.warn("%s", line);
    s.counters.lastError.record(line, mqttGetTime());
}
