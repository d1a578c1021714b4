/*
 * Drives one session's offline buffer from the session thread: open at its start, ticks while
 * there is no connection, pumping and ticks while there is one, close at its end. Four of the
 * functions do nothing for a session that does not buffer; offlineReplayUntil makes no such check
 * and relies on its caller.
 */
#include "OfflineThread.h"

#include <algorithm>

#include "OfflineSession.h"
#include "config/MqttGlobals.h"

namespace
{

constexpr auto kReplayWaitCap = std::chrono::milliseconds(100);

OfflineSettings settingsOf(const MqttSessionInfo& s)
{
    OfflineSettings o;
    o.sessionIndex = s.index;
    o.name = s.name;
    o.clientId = s.clientId.empty() ? s.name : s.clientId;
    o.maxCount = static_cast<size_t>(s.offline.bufferSize);
    o.spoolDir = s.offline.spoolDir;
    return o;
}

} // namespace

void offlineThreadBegin(int index)
{
    const MqttSessionInfo& s = g_sessions[index];
    if (sessionBuffers(s))
        offlineSession(index).open(settingsOf(s));
}

void offlineThreadEnd(int index)
{
    if (sessionBuffers(g_sessions[index]))
        offlineSession(index).close();
}

void offlineDisconnectedStep(int index, int step, const std::function<void()>& poll)
{
    if (!sessionBuffers(g_sessions[index]))
        return;
    if (step % 2 == 1)
        poll();
    offlineSession(index).tick();
}

void offlineReplayUntil(int index, WakeClock::time_point tick)
{
    MqttSessionInfo& s = g_sessions[index];
    OfflineSession& buffer = offlineSession(index);
    while (WakeClock::now() < tick) {
        // Taken before the checks and the pump, so an event that arrives during them already
        // differs from `seen` when the wait starts.
        const uint64_t seen = sessionWakeCount(index);
        if (!MQTTdrvrunning.load() || !s.connected.load())
            return;
        const size_t moved = buffer.pump(s);
        buffer.tick();
        // Going round without a wait needs progress: with nothing moved, a waiting backlog would
        // spin here until `tick`.
        if (moved > 0 && buffer.hasWork())
            continue;
        waitSessionEvent(index, seen, std::min(tick, WakeClock::now() + kReplayWaitCap));
    }
}

void offlineConnectionEnded(int index)
{
    if (sessionBuffers(g_sessions[index]))
        offlineSession(index).connectionEnded();
}
