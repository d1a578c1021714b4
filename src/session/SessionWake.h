// Waking a session thread when something it waits for has happened.
//
// A session thread sleeps until its next deadline or until one of the events
// below, rather than looking at its flags every 100 or 200 ms: with a few
// hundred sessions, wake-ups that find nothing to do would be the driver's
// whole idle cost. It still acts only at its fixed moments (its 200 ms grid,
// the connect wait's limit), so an event changes how soon it looks, never
// what it publishes or when.
//
// Events: a connection made, failed or lost (client-library threads), a host
// write to a tag of a publish-mode-1 session (host threads), and the driver's
// stop (the stopping host thread, after it cleared the run flag). Each slot
// has its own mutex and condition variable. The slot mutex is the innermost
// lock of the driver: signalling takes it alone and briefly, and no other
// lock is taken while it is held. Callers may hold other locks when they
// signal: a host write signals under g_configLock (shared), the stop under
// the driver object's lifecycleMutex.
#pragma once

#include <chrono>
#include <cstdint>

using WakeClock = std::chrono::steady_clock;

// The current event count of the session; a wait returns as soon as it
// differs from the value taken before the caller last checked its state.
uint64_t sessionWakeCount(int sessionIndex);

// Counts an event for the session and wakes its thread. Any thread.
void wakeSession(int sessionIndex);

// The session thread is about to sleep with no change to publish: the next
// host write to one of its tags should wake it. Call before looking at the
// tags. The session's own thread only.
void armWriteWake(int sessionIndex);

// A host thread stored a value in a tag of the session: wakes the session
// thread if it armed the wake-up and no write has taken it yet. Host threads,
// after the store.
void wakeOnWrite(int sessionIndex);

// Wakes every session thread (the driver is stopping). Any thread.
void wakeAllSessions();

// Sleeps until `deadline` or until the session's event count differs from
// `seen`. True when an event ended the wait. The session's own thread only.
bool waitSessionEvent(int sessionIndex, uint64_t seen, WakeClock::time_point deadline);
