// The connected phase of a session's worker thread and the polls that
// publish in modes 1 and 2, used by the connect attempt in SessionThread.cpp.
#pragma once

#include <MQTTAsync.h>

// False once the driver's run flag is cleared.
bool driverRunning();

// The publishing decision of modes 1 and 2, also made while disconnected.
void producePoll(int index);

// Runs the session's connected phase on the session thread; true when a
// Sparkplug session's primary host went offline.
bool runConnected(int index, MQTTAsync handle);
