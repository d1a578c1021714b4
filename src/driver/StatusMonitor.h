// The driver's periodic status work on the initialisation thread: the
// counters document every StatusInterval seconds and the per-session summary
// lines every SummaryInterval minutes and at stop (docs/status.md).
#pragma once

#include <string>
#include <vector>

#include "config/CounterValues.h"

class StatusMonitor
{
public:
    // Runs until the driver's run flag clears; returns at once when the load
    // asked for neither counters documents nor summary lines. The
    // initialisation thread, while the session threads run.
    void run();

    // The summary lines of the stop, when summary lines are on. The
    // initialisation thread, after every session thread has ended.
    void logStop();

    // One session's summary line: what changed since `before` and where it
    // stands now, its buffer's counters too when `sfNow.buffering`. Exposed
    // for its own tests.
    static std::string summaryLine(const MqttSessionInfo& s, const SessionCounterValues& before,
        const SessionCounterValues& now, int64_t connectedMs, const StoreAndForwardValues& sfBefore = {},
        const StoreAndForwardValues& sfNow = {});

private:
    void logSummaries();

    // What the previous summary of each session showed. The initialisation
    // thread only.
    std::vector<SessionCounterValues> lastSummary_;
    std::vector<StoreAndForwardValues> lastStoreAndForward_;
};
