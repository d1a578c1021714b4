// One moment's values of a session's counters, and the one list of their
// names that the status document, the summary line and drvhost share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MqttRecords.h"

struct SessionCounterValues {
    uint64_t connections = 0;
    uint64_t losses = 0;
    uint64_t failovers = 0;
    uint64_t connectTimeouts = 0;
    uint64_t subscriptions = 0;
    uint64_t published = 0;
    uint64_t publishRefusals = 0;
    uint64_t received = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t valuesQueued = 0;
    uint64_t valuesDropped = 0;
    uint64_t pathsNotFound = 0;
    uint64_t undecodable = 0;
};

struct CounterField {
    const char* key; // the document's key, also the summary line's word
    uint64_t SessionCounterValues::*member;
};

// In document order.
inline constexpr CounterField kCounterFields[] = {
    { "connections", &SessionCounterValues::connections },
    { "losses", &SessionCounterValues::losses },
    { "failovers", &SessionCounterValues::failovers },
    { "connectTimeouts", &SessionCounterValues::connectTimeouts },
    { "subscriptions", &SessionCounterValues::subscriptions },
    { "published", &SessionCounterValues::published },
    { "publishRefusals", &SessionCounterValues::publishRefusals },
    { "received", &SessionCounterValues::received },
    { "bytesIn", &SessionCounterValues::bytesIn },
    { "bytesOut", &SessionCounterValues::bytesOut },
    { "valuesQueued", &SessionCounterValues::valuesQueued },
    { "valuesDropped", &SessionCounterValues::valuesDropped },
    { "pathsNotFound", &SessionCounterValues::pathsNotFound },
    { "undecodable", &SessionCounterValues::undecodable },
};
inline constexpr size_t kCounterFieldCount = sizeof kCounterFields / sizeof kCounterFields[0];

// Each counter read once, relaxed. Any thread.
SessionCounterValues takeCounterValues(const MqttSessionInfo& s);

// One moment's values of a session's store-and-forward counters
// (OfflineCounters), as plain numbers: the session floor reads them and hands
// them to the status document, which sits below it. `buffering` false: the
// session keeps no buffer and its document entry shows `{}`.
struct StoreAndForwardValues {
    bool buffering = false;
    uint64_t bufferedNow = 0;
    uint64_t bufferedTotal = 0;
    uint64_t replayed = 0;
    uint64_t dropped = 0;
    uint64_t resent = 0;
};

struct StoreAndForwardField {
    const char* key; // the document's key inside "storeAndForward"
    const char* word; // drvhost's word, distinct from every counter's key
    uint64_t StoreAndForwardValues::*member;
};

// In document order.
inline constexpr StoreAndForwardField kStoreAndForwardFields[] = {
    { "bufferedNow", "sfBufferedNow", &StoreAndForwardValues::bufferedNow },
    { "bufferedTotal", "sfBufferedTotal", &StoreAndForwardValues::bufferedTotal },
    { "replayed", "sfReplayed", &StoreAndForwardValues::replayed },
    { "dropped", "sfDropped", &StoreAndForwardValues::dropped },
    { "resent", "sfResent", &StoreAndForwardValues::resent },
};
