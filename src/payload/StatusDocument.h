// The driver's status document: who is running where since when, and what
// every session has done. The status topic, drvhost and its --status-json
// file carry the same text; docs/status.md lists its keys and
// docs/status.schema.json describes it.
#pragma once

#include <cstdint>
#include <string>

#include "config/CounterValues.h"

// What identifies this run of the driver. Fixed from the start on.
struct StatusIdentity {
    std::string driver; // the driver's logger name (Drv type, "MQTT_Client" when empty)
    std::string name; // Drv name, possibly empty
    std::string version; // the plug-in's version
    std::string host; // the machine's host name
    int64_t pid = 0;
    int64_t startWallMs = 0; // when start was called
};

enum class StatusKind {
    Online, // "online": the connection that carries the status is up
    Counters, // "online" with every session's counters
    OfflineLost, // "offline", left as the connection's will
    OfflineStopped, // "offline", sent before a deliberate stop
    FinalCounters, // "offline" (stopped) with every session's counters: a stopped driver's last word
};

// The moment a document describes.
struct StatusClock {
    int64_t wallMs = 0; // written as "time"
    int64_t steadyMs = 0; // measures time connected
};

// The whole document. Reads the session and broker tables without a lock:
// any thread while the tables are not being loaded. `storeAndForward`, when
// not null, holds one entry per session of the table (the caller's memory,
// read during the call only); null shows every session's object empty.
std::string buildStatusDocument(StatusKind kind, const StatusIdentity& identity, const StatusClock& clock,
    const StoreAndForwardValues* storeAndForward = nullptr);

// One session's entry with its counters, as in a Counters document;
// `storeAndForward` as above, for this session alone. False for a position
// outside the session table.
bool buildSessionStatus(int sessionIndex, const StatusClock& clock, std::string& out,
    const StoreAndForwardValues* storeAndForward = nullptr);

// "2026-12-21T08:21:18.123Z".
std::string isoUtcTime(int64_t wallMs);
