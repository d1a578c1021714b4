// Each session's connection state, as the driver's log tells it: a host
// reaches the driver only through IDDriver, which says nothing about
// sessions, so `drvhost run` follows the session lines of the log.
//
// The lines come from the thread that reads the captured log, the states
// are read by the main thread: every member takes the object's mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class SessionStates
{
public:
    // The sessions of the configuration file, in file order (the first
    // <SessionList>, its <Session> children), each "waiting" until the log
    // says more; a session with Enable="0" is "disabled". False with a reason
    // when the file cannot be read.
    bool load(const std::string& path, std::string& error);

    // One line of the driver's log; lines of no session change nothing.
    // True when a session's state changed.
    bool feed(const std::string& logLine);

    struct Entry {
        std::string name;
        std::string state; // "waiting", "connecting", "connected", "connect failed rc=5", ...
    };
    std::vector<Entry> snapshot() const;

    // The states changed since the previous call, for plain output.
    std::vector<Entry> takeChanges();

    // "plant connected, mirror connect failed rc=-1"; empty without sessions.
    std::string summary() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> sessions_;
    std::vector<bool> changed_;
};
