/*
 * Copies a session's live atomic counters into a plain struct. The loads are separate and relaxed,
 * so the values are not one consistent cut: a message arriving midway can show in bytesIn but not
 * in received.
 */
#include "CounterValues.h"

static uint64_t relaxed(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

SessionCounterValues takeCounterValues(const MqttSessionInfo& s)
{
    const SessionCounters& c = s.counters;
    SessionCounterValues v;
    // Some counters sit in the session record itself, the others in its counters member.
    v.connections = relaxed(s.connectCount);
    v.losses = relaxed(s.lostCount);
    v.failovers = relaxed(c.failovers);
    v.connectTimeouts = relaxed(c.connectTimeouts);
    v.subscriptions = relaxed(s.subscribeCount);
    v.published = relaxed(s.publishCount);
    v.publishRefusals = relaxed(c.publishRefusals);
    v.received = relaxed(s.receiveCount);
    v.bytesIn = relaxed(c.bytesIn);
    v.bytesOut = relaxed(c.bytesOut);
    v.valuesQueued = relaxed(c.valuesQueued);
    v.valuesDropped = relaxed(c.valuesDropped);
    v.pathsNotFound = relaxed(c.pathsNotFound);
    v.undecodable = relaxed(c.undecodable);
    return v;
}
