// The session thread's part in store and forward (OfflineSession.h): it
// opens and closes the session's buffer, keeps producing while the session
// has no connection and replays once it has one.
#pragma once

#include <chrono>
#include <functional>

#include <MQTTAsync.h>

#include "SessionWake.h"

// Session thread, at its start and its end. Nothing for a session that does
// not buffer.
void offlineThreadBegin(int index);
void offlineThreadEnd(int index);

// One 100 ms step of a wait without a connection: `poll` (the session's
// mode 1 and mode 2 publishing decision) runs every other step, so the
// session keeps producing at its connected pace, and a due spool batch is
// committed. `step` counts the wait's steps from 0.
void offlineDisconnectedStep(int index, int step, const std::function<void()>& poll);

// Connected: records the library's reports and sends the backlog within the
// window until `tick`, the driver's stop or the loss of the connection.
void offlineReplayUntil(int index, WakeClock::time_point tick);

// After the client was destroyed: what was in flight is sent again on the
// next connection.
void offlineConnectionEnded(int index);
