/*
 * Writes the status JSON by appending to one string, straight from the session and broker tables.
 * The small append helpers write a key and its value without separators, so the callers place
 * commas and braces. buildStatusDocument writes the driver's part and then runs appendSession for
 * each session, while buildSessionStatus uses the same function for a single one. The StatusKind
 * decides through two predicates whether the state is offline and whether the sessions carry
 * counters.
 */
#include "StatusDocument.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "JsonNode.h"
#include "config/CounterValues.h"
#include "config/MqttGlobals.h"

namespace
{

// Writes the key without escaping, so it must be plain text; values go through appendJsonString
// instead.
void appendKey(const char* key, std::string& out)
{
    out += '"';
    out += key;
    out += "\":";
}

void appendText(const char* key, const std::string& value, std::string& out)
{
    appendKey(key, out);
    appendJsonString(value, out);
}

void appendInteger(const char* key, long long value, std::string& out)
{
    appendKey(key, out);
    out += std::to_string(value);
}

// Kept apart from appendInteger because a uint64_t above the long long maximum would come out
// negative there.
void appendUnsigned(const char* key, uint64_t value, std::string& out)
{
    appendKey(key, out);
    out += std::to_string(value);
}

void appendBool(const char* key, bool value, std::string& out)
{
    appendKey(key, out);
    out += value ? "true" : "false";
}

// The broker of the current or last attempt; before the first attempt the
// session's primary.
int brokerShown(const MqttSessionInfo& s)
{
    const int attempt = s.counters.brokerIndex.load(std::memory_order_relaxed);
    // A negative attempt index means none was made yet. With attempt -1 and primary 2 the result
    // is 2, or -1 if the table has only two brokers.
    const int index = attempt >= 0 ? attempt : s.brokerIndex;
    return index >= 0 && index < brokerCount() ? index : -1;
}

void appendBroker(const MqttSessionInfo& s, std::string& out)
{
    const int b = brokerShown(s);
    // Without a table entry the session's own broker text is shown and the address is null, so
    // both keys are present either way.
    if (b < 0) {
        appendText("broker", s.broker, out);
        out += ",\"brokerAddress\":null";
        return;
    }
    const MqttBrokerInfo& broker = g_brokers[b];
    appendText("broker", broker.name, out);
    out += ',';
    appendText("brokerAddress", broker.host + ":" + std::to_string(broker.port), out);
}

void appendLastError(const SessionCounters& c, std::string& out)
{
    appendKey("lastError", out);
    std::string text;
    int64_t wallMs = 0;
    // A false read means there is no error to show; the key stays, with null as its value.
    if (!c.lastError.read(text, wallMs)) {
        out += "null";
        return;
    }
    out += '{';
    appendText("text", text, out);
    out += ',';
    appendText("time", isoUtcTime(wallMs), out);
    out += '}';
}

void appendCounters(const MqttSessionInfo& s, std::string& out)
{
    // The values are taken once before the loop, so the fields below are written from this one
    // copy.
    const SessionCounterValues v = takeCounterValues(s);
    appendKey("counters", out);
    out += '{';
    for (size_t i = 0; i < kCounterFieldCount; ++i) {
        if (i != 0)
            out += ',';
        // Key and member pointer come from the same table row, so a counter added to
        // kCounterFields appears here without further code.
        appendUnsigned(kCounterFields[i].key, v.*kCounterFields[i].member, out);
    }
    out += '}';
}

// Empty for a session without a buffer, so a reader tells "no buffer" from
// "a buffer that has done nothing yet".
void appendStoreAndForward(const StoreAndForwardValues* v, std::string& out)
{
    appendKey("storeAndForward", out);
    out += '{';
    // A null pointer and a session that is not buffering both leave the object empty.
    if (v != nullptr && v->buffering) {
        bool first = true;
        for (const StoreAndForwardField& f : kStoreAndForwardFields) {
            if (!first)
                out += ',';
            first = false;
            appendUnsigned(f.key, v->*f.member, out);
        }
    }
    out += '}';
}

// The entry's first five values are written for every kind; the rest, from connectedMs on, only
// with counters. connectedMs is measured against the steady clock, so changes to the wall clock
// don't affect it.
void appendSession(const MqttSessionInfo& s, bool withCounters, const StatusClock& clock,
    const StoreAndForwardValues* storeAndForward, std::string& out)
{
    out += '{';
    appendText("name", s.name, out);
    out += ',';
    appendText("direction", s.direction, out);
    out += ',';
    appendText("topic", s.topic, out);
    out += ',';
    appendBroker(s, out);
    out += ',';
    appendBool("connected", s.connected.load(std::memory_order_relaxed), out);
    if (withCounters) {
        out += ',';
        appendInteger("connectedMs", connectedMsTotal(s.counters, clock.steadyMs), out);
        out += ',';
        appendCounters(s, out);
        out += ',';
        appendLastError(s.counters, out);
        out += ',';
        appendStoreAndForward(storeAndForward, out);
    }
    out += '}';
}

// Lists the online kinds, so a kind added to StatusKind counts as offline until it is named here.
bool offline(StatusKind kind) { return kind != StatusKind::Online && kind != StatusKind::Counters; }

// FinalCounters satisfies this and offline() alike: its document says offline and still carries
// the counters.
bool withCounters(StatusKind kind) { return kind == StatusKind::Counters || kind == StatusKind::FinalCounters; }

} // namespace

std::string isoUtcTime(int64_t wallMs)
{
    // Splits the time into whole seconds for the calendar part and a remainder for the fraction:
    // 1500 gives second 1 and .500, written as 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(wallMs / 1000);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(wallMs % 1000));
    return std::string(buf, n) + millis;
}

std::string buildStatusDocument(StatusKind kind, const StatusIdentity& identity, const StatusClock& clock,
    const StoreAndForwardValues* storeAndForward)
{
    std::string out;
    // An estimate that saves reallocations, not a limit: three sessions reserve 1792 bytes, and
    // the string still grows beyond that.
    out.reserve(256 + 512 * static_cast<size_t>(sessionCount()));
    out += '{';
    appendText("state", offline(kind) ? "offline" : "online", out);
    if (offline(kind)) {
        out += ',';
        // Only OfflineLost reports a lost connection; OfflineStopped and FinalCounters both give
        // "stopped".
        appendText("reason", kind == StatusKind::OfflineLost ? "connectionLost" : "stopped", out);
    }
    out += ',';
    appendText("driver", identity.driver, out);
    out += ',';
    appendText("name", identity.name, out);
    out += ',';
    appendText("version", identity.version, out);
    out += ',';
    appendText("host", identity.host, out);
    out += ',';
    appendInteger("pid", identity.pid, out);
    out += ',';
    appendText("startTime", isoUtcTime(identity.startWallMs), out);
    out += ',';
    appendText("time", isoUtcTime(clock.wallMs), out);
    out += ',';
    appendKey("sessions", out);
    out += '[';
    const int sessions = sessionCount();
    for (int i = 0; i < sessions; ++i) {
        if (i != 0)
            out += ',';
        // The array is indexed by session position, so it must have an entry for each session in
        // the table; a null array is passed on as null.
        appendSession(
            g_sessions[i], withCounters(kind), clock, storeAndForward != nullptr ? &storeAndForward[i] : nullptr, out);
    }
    out += "]}";
    return out;
}

bool buildSessionStatus(
    int sessionIndex, const StatusClock& clock, std::string& out, const StoreAndForwardValues* storeAndForward)
{
    // Checked before `out` is touched, so a refused position leaves the caller's text as it was.
    // On success the old text is replaced, not appended to.
    if (sessionIndex < 0 || sessionIndex >= sessionCount())
        return false;
    out.clear();
    appendSession(g_sessions[sessionIndex], true, clock, storeAndForward, out);
    return true;
}
