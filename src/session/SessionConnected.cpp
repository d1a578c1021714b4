#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "InboundHandoff.h"
#include "OfflineThread.h"
#include "SessionConnected.h"
#include "SessionWake.h"
#include "SparkplugSession.h"
#include "config/Clock.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "payload/SessionPlans.h"
#include "session/SessionPublish.h"

namespace
{

constexpr int kPollStepMs = 200;

bool changed(const MqttTagInfo& t) { return loadTagValue(t) != loadLastValue(t); }

// Mode 1 runs this every 200 ms per session: the load's plan lists the
// session's own tags, so the whole table is scanned only without one.
bool changedTagPending(int index)
{
    std::shared_ptr<const SessionPlans> keep;
    return !forEachSessionTag(sessionPlan(index, keep), index, [](int k, size_t) { return !changed(g_mqttTagArr[k]); });
}

} // namespace

// The publishing decision of modes 1 and 2: a change to send, an interval
// that has passed.
void producePoll(int index)
{
    const MqttSessionInfo& s = g_sessions[index];
    if (s.dir != SessionDirection::Publish)
        return;
    if (s.publishMode == 1) {
        if (changedTagPending(index))
            publishSessionNow(index);
    } else if (s.publishMode == 2) {
        if (mqttGetTime() - s.lastPublishMs >= static_cast<int64_t>(s.publishInterval) * 1000)
            publishSessionNow(index);
    }
}

namespace
{

void publishPoll(int index, MQTTAsync handle)
{
    if (MQTTAsync_isConnected(handle) == 0)
        return;
    producePoll(index);
}

// The connected phase keeps the 200 ms grid of polls that starts with the
// connection, but sleeps through the ticks at which a poll could not do
// anything: a subscribing or mode-0 session until the connection is lost, a
// mode-2 session until its interval has passed, a mode-1 session until a
// host write. Every publish happens at a tick of the grid, whether the
// thread slept through the ticks before it or not.
class PollGrid
{
public:
    PollGrid()
        : origin_(WakeClock::now())
    {
    }

    // The first tick after `t`.
    WakeClock::time_point after(WakeClock::time_point t) const
    {
        const auto step = std::chrono::milliseconds(kPollStepMs);
        return origin_ + step * ((t - origin_) / step + 1);
    }

private:
    WakeClock::time_point origin_;
};

// Longest sleep without an event; a safety net, not a poll.
constexpr int kIdleCapMs = 5000;

// How long a subscribing session that has just decoded looks for the next
// message before it sleeps (InboundHandoff.h, awaitHandoff).
constexpr int kStreamGapUs = 100;

// The tick of the next poll that may publish; `idle` when nothing is due
// and only an event can make a poll useful before it.
WakeClock::time_point nextUsefulPoll(int index, const PollGrid& grid, bool& idle)
{
    const MqttSessionInfo& s = g_sessions[index];
    const auto now = WakeClock::now();
    idle = false;
    if (s.dir == SessionDirection::Publish && s.publishMode == 1) {
        armWriteWake(index);
        if (changedTagPending(index))
            return grid.after(now);
    }
    if (s.dir == SessionDirection::Publish && s.publishMode == 2) {
        const int64_t dueMs = s.lastPublishMs + static_cast<int64_t>(s.publishInterval) * 1000 - mqttGetTime();
        if (dueMs <= kIdleCapMs)
            return grid.after(now + std::chrono::milliseconds(dueMs > 0 ? dueMs - 1 : 0));
    }
    idle = true;
    return grid.after(now + std::chrono::milliseconds(kIdleCapMs));
}

bool stillConnected(const MqttSessionInfo& s) { return s.connected.load() && !s.clientLost.load() && driverRunning(); }

// Sleeps until the tick, or only until the next grid tick once the
// connection is lost, and returns at once when the driver stops. A lost
// connection is acted on at the next tick, as the fixed poll did: destroying
// the client in the very instant the library reports the loss races the
// library's threads, which are still closing it (a use-after-free inside the
// library under AddressSanitizer).
void sleepToTick(int index, const PollGrid& grid, WakeClock::time_point tick)
{
    const MqttSessionInfo& s = g_sessions[index];
    bool lossSeen = false;
    while (WakeClock::now() < tick) {
        const uint64_t seen = sessionWakeCount(index);
        if (!driverRunning())
            return;
        if (!lossSeen && !s.connected.load()) {
            lossSeen = true;
            tick = std::min(tick, grid.after(WakeClock::now()));
        }
        waitSessionEvent(index, seen, tick);
    }
}

// A subscribing session decodes what the receive thread hands over as soon
// as it is handed over (InboundHandoff.h). A lost connection is acted on at
// the next tick of the grid, as in the other loops, decoding meanwhile.
void runConnectedSubscriber(int index)
{
    const MqttSessionInfo& s = g_sessions[index];
    const PollGrid grid;
    openHandoff(index);
    auto leaveAt = WakeClock::time_point::max();
    while (true) {
        const uint64_t seen = sessionWakeCount(index);
        const bool busy = drainHandoff(index) > 0;
        if (!driverRunning())
            break;
        const auto now = WakeClock::now();
        if (leaveAt == WakeClock::time_point::max() && !stillConnected(s))
            leaveAt = grid.after(now);
        if (now >= leaveAt)
            break;
        if (busy && awaitHandoff(index, std::chrono::microseconds(kStreamGapUs)))
            continue;
        waitSessionEvent(index, seen, std::min(leaveAt, now + std::chrono::milliseconds(kIdleCapMs)));
    }
    closeHandoff(index);
}

// A buffering session polls at every tick of the grid and replays its
// backlog between the ticks.
void runConnectedBuffering(int index, MQTTAsync handle)
{
    const MqttSessionInfo& s = g_sessions[index];
    const PollGrid grid;
    while (stillConnected(s)) {
        publishPoll(index, handle);
        const auto tick = grid.after(WakeClock::now());
        offlineReplayUntil(index, tick);
        sleepToTick(index, grid, tick);
    }
}
} // namespace

// Returns true when a Sparkplug session's primary host went offline: the
// node then leaves this broker for the next one of its chain.
bool runConnected(int index, MQTTAsync handle)
{
    const MqttSessionInfo& s = g_sessions[index];
    const bool sparkplug = isSparkplugSession(s);
    if (!sparkplug && s.dir == SessionDirection::Subscribe) {
        runConnectedSubscriber(index);
        return false;
    }
    if (!sparkplug && sessionBuffers(s)) {
        runConnectedBuffering(index, handle);
        return false;
    }
    const PollGrid grid;
    while (true) {
        const uint64_t seen = sessionWakeCount(index);
        if (!stillConnected(s))
            return false;
        if (sparkplug && sparkplugStep(index))
            return true;
        publishPoll(index, handle);
        bool idle = false;
        const auto tick = nextUsefulPoll(index, grid, idle);
        if (!idle || !waitSessionEvent(index, seen, tick)) {
            sleepToTick(index, grid, tick);
            continue;
        }
        // A host write or a lost connection: the next tick decides.
        sleepToTick(index, grid, grid.after(WakeClock::now()));
    }
}
