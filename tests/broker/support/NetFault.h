// Network faults on loopback ports, inside a private network namespace.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace brokertest
{

// Makes loopback ports unreachable or silent without touching the machine's
// own network: the first object in a process moves the calling thread into a
// fresh network namespace (unshare CLONE_NEWNET) with `lo` up, and every
// later object reuses it. Each object owns one nftables table there, whose
// input hook drops TCP packets by port; packets are dropped, never rejected,
// so no peer ever sees a RST, FIN or ICMP error.
//
// Only threads and processes created after the first object share the
// namespace: construct it first thing in a test (gtest's main thread, before
// any broker, client or driver exists). Brokers and clients started later
// then live with it on 127.0.0.1. The namespace ends with the process; the
// destructor deletes the object's table.
//
// Heal a port before (re)starting a broker on it: MosquittoBroker checks
// that it listens with a blocking connect, which a dropped SYN holds up for
// the kernel's whole SYN retry time (about two minutes).
//
// blackHole/cut/heal may be called from any thread that lives in the
// namespace, also while the driver runs; faultMutex_ serialises them.
class NetFault
{
public:
    NetFault();
    ~NetFault();
    NetFault(const NetFault&) = delete;
    NetFault& operator=(const NetFault&) = delete;

    // False when the process cannot have a namespace of its own (not root,
    // or unshare refused); error() says why. Tests skip then.
    bool isolated() const { return isolated_; }
    // Isolated, `lo` up and the table in place; error() says what failed.
    bool ready() const { return ready_; }
    std::string error() const;
    const std::string& table() const { return table_; }

    // Drops every packet addressed to the port: a SYN gets no answer, and
    // data sent to an established connection on the port never arrives.
    bool blackHole(int port);
    // Drops every TCP packet to or from the port: established connections
    // go silent in both directions, and new ones get no answer.
    bool cut(int port);
    // Lets the port's traffic through again; true also when it was never
    // faulted. Retransmissions then revive a connection that is still open.
    bool heal(int port);

private:
    bool enterNamespace();
    bool createTable();
    bool nft(const std::string& what, const std::string& command);
    bool addTo(std::set<int>& ports, const char* set, int port);
    bool removeFrom(std::set<int>& ports, const char* set, int port);

    // Written by the constructor only.
    bool isolated_ = false;
    bool ready_ = false;
    std::string table_;

    // Any caller's thread. faultMutex_ is held across a whole fault change
    // (nft runs under it); mutex_ only around error_, and may be taken while
    // faultMutex_ is held, never the other way round.
    std::mutex faultMutex_;
    std::set<int> holes_; // faultMutex_; ports in the table's "holes" set
    std::set<int> cuts_; // faultMutex_; ports in the table's "cuts" set
    mutable std::mutex mutex_;
    std::string error_; // mutex_; the last failure
};

} // namespace brokertest
