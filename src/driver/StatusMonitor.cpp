/*
 * Publishes the status counters and logs per-session summaries on two independent timers until the
 * driver's run flag clears. run zeroes the remembered values, then polls the clock; logSummaries
 * compares each session's current counters with the remembered ones, has summaryLine word the
 * difference, and remembers the new values. logStop uses the same memory, so it must follow run on
 * the same object, and it reports what changed since the last periodic summary.
 */
#include "StatusMonitor.h"

#include <chrono>
#include <thread>

#include "config/MqttGlobals.h"
#include "config/SessionCounters.h"
#include "session/StatusTopic.h"

namespace
{

// How soon the monitor notices the stop; only configurations with status
// counters or summary lines run it.
constexpr int kStepMs = 100;

bool summariesOn() { return g_status.summaryMinutes > 0; }

bool countersOn() { return g_status.publishes() && g_status.intervalS > 0; }

// The next due time after `due` that is not already past.
int64_t nextDue(int64_t due, int64_t periodMs, int64_t now)
{
    // Missed periods are skipped, not made up: with due 1000, period 1000 and now 3500, the next
    // step 2000 is already past, so the result is 4500.
    due += periodMs;
    return due > now ? due : now + periodMs;
}

// Appends " name +change (now)" when the value changed; the change is
// signed, since the buffer's bufferedNow also falls.
void appendChange(std::string& line, bool& any, const char* name, uint64_t was, uint64_t is)
{
    if (is == was)
        return;
    line += any ? ", " : " ";
    any = true;
    line += name;
    // Subtracts the smaller from the larger, since the unsigned difference would otherwise wrap: 5
    // falling to 3 gives "-2 (3)".
    line += is > was ? " +" + std::to_string(is - was) : " -" + std::to_string(was - is);
    line += " (" + std::to_string(is) + ")";
}

} // namespace

std::string StatusMonitor::summaryLine(const MqttSessionInfo& s, const SessionCounterValues& before,
    const SessionCounterValues& now, int64_t connectedMs, const StoreAndForwardValues& sfBefore,
    const StoreAndForwardValues& sfNow)
{
    std::string line = "[Session " + s.name + "] summary: ";
    line += s.connected.load(std::memory_order_relaxed) ? "connected" : "not connected";
    line += ", " + std::to_string(connectedMs / 1000) + " s connected;";
    bool any = false;
    for (const CounterField& f : kCounterFields)
        appendChange(line, any, f.key, before.*f.member, now.*f.member);
    if (sfNow.buffering) {
        for (const StoreAndForwardField& f : kStoreAndForwardFields)
            appendChange(line, any, f.word, sfBefore.*f.member, sfNow.*f.member);
    }
    if (!any)
        line += " no change";
    return line;
}

void StatusMonitor::logSummaries()
{
    const int sessions = sessionCount();
    // Keeps the entries already there, so the values of the previous summary stay the base of the
    // comparison.
    lastSummary_.resize(static_cast<size_t>(sessions));
    lastStoreAndForward_.resize(static_cast<size_t>(sessions));
    const int64_t steady = steadyNowMs();
    for (int i = 0; i < sessions; ++i) {
        const MqttSessionInfo& s = g_sessions[i];
        const SessionCounterValues now = takeCounterValues(s);
        const StoreAndForwardValues sfNow = storeAndForwardOf(i);
        gLogger.info("%s",
            summaryLine(s, lastSummary_[i], now, connectedMsTotal(s.counters, steady), lastStoreAndForward_[i], sfNow)
                .c_str());
        lastSummary_[i] = now;
        lastStoreAndForward_[i] = sfNow;
    }
}

void StatusMonitor::run()
{
    // All zeros, so the first summary shows each nonzero counter's full value as its change.
    lastSummary_.assign(static_cast<size_t>(sessionCount()), SessionCounterValues {});
    lastStoreAndForward_.assign(static_cast<size_t>(sessionCount()), StoreAndForwardValues {});
    if (!countersOn() && !summariesOn())
        return;
    // Widened first, so the multiplication runs in 64 bits.
    const int64_t countersMs = static_cast<int64_t>(g_status.intervalS) * 1000;
    const int64_t summaryMs = static_cast<int64_t>(g_status.summaryMinutes) * 60000;
    const int64_t start = steadyNowMs();
    int64_t countersDue = start + countersMs;
    int64_t summaryDue = start + summaryMs;
    while (MQTTdrvrunning.load()) {
        // Sleeping in short steps, not until the next due time, keeps a stop from waiting out a
        // whole period here.
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        const int64_t now = steadyNowMs();
        if (countersOn() && now >= countersDue) {
            publishStatusCounters();
            countersDue = nextDue(countersDue, countersMs, now);
        }
        if (summariesOn() && now >= summaryDue) {
            logSummaries();
            summaryDue = nextDue(summaryDue, summaryMs, now);
        }
    }
}

void StatusMonitor::logStop()
{
    if (summariesOn())
        logSummaries();
}
