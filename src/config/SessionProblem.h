// A session's warning and error lines, which the session also keeps as its
// last error (SessionCounters::lastError) for the status document.
#pragma once

#include "MqttRecords.h"
#include "OrvikLogger.h"

// Writes the line at `level` (Warn or Error) exactly as the logger would
// have formatted it, and records it with the current time. Any thread; no
// lock besides the logger's own.
void sessionProblem(MqttSessionInfo& s, OrvikLogger::Level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
