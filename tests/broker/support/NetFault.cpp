/*
 * Turns per-port TCP faults into elements of named nftables sets. The constructor enters the
 * private namespace and then creates the object's table; blackHole, cut and heal return false
 * unless both steps worked. A fault change goes through addTo or removeFrom, which run the nft
 * program by way of runCommand and update the matching std::set only after nft succeeded. That set
 * therefore mirrors the kernel's, and a failure leaves its text in error_.
 */
#include "support/NetFault.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "support/Process.h"

namespace brokertest
{

namespace
{

const char* const kNft = "/usr/sbin/nft";
constexpr auto kNftBound = std::chrono::seconds(15);

// Whether this process already left the machine's namespace; only the
// constructor of the first NetFault (gtest's main thread) writes it.
std::atomic<bool> g_inPrivateNamespace { false };
// Objects of one process share the namespace, so the serial keeps their table names apart: process
// 4211 gets netfault_4211_0, then netfault_4211_1.
std::atomic<int> g_tableSerial { 0 };

std::string systemError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A fresh namespace has `lo` down and hence no 127.0.0.1 to bind to.
bool bringLoopbackUp(std::string* error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = systemError("socket for SIOCSIFFLAGS", errno);
        return false;
    }
    ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and IFF_UP is
    // added to them.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // The message is built before close(), which may overwrite errno.
    if (!ok)
        *error = systemError("bringing lo up", errno);
    close(fd);
    return ok;
}

} // namespace

NetFault::NetFault()
{
    table_ = "netfault_" + std::to_string(getpid()) + "_" + std::to_string(g_tableSerial.fetch_add(1));
    if (!enterNamespace())
        return;
    // Set before the table is attempted: when only nft fails, isolated() is true and ready()
    // false, which tells a broken setup from a process that could not get a namespace.
    isolated_ = true;
    ready_ = createTable();
}

NetFault::~NetFault()
{
    if (ready_)
        nft("deleting the table", "delete table inet " + table_ + "\n");
}

std::string NetFault::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool NetFault::enterNamespace()
{
    // Another unshare would move this thread into yet another namespace, away from the threads and
    // processes already living in the first.
    if (g_inPrivateNamespace.load())
        return true;
    if (geteuid() != 0) {
        error_ = "a private network namespace needs root (unshare CLONE_NEWNET, nftables)";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        error_ = systemError("unshare(CLONE_NEWNET)", errno);
        return false;
    }
    g_inPrivateNamespace.store(true);
    std::string error;
    if (!bringLoopbackUp(&error)) {
        error_ = error;
        return false;
    }
    return true;
}

// Example for port 1883 and a client on port 40000: a cut drops the client's packets by dport 1883
// and the broker's by sport 1883. A hole matches dport only, so the broker's packets, with dport
// 40000, still pass.
bool NetFault::createTable()
{
    // Loopback packets pass the input hook once, whichever way they go, so
    // one chain there sees both directions of a connection. Sets let a
    // fault come and go without rewriting rules.
    const std::string ruleset = "table inet " + table_
        + " {\n"
          "  set holes { type inet_service; }\n"
          "  set cuts { type inet_service; }\n"
          "  chain input {\n"
          "    type filter hook input priority filter; policy accept;\n"
          "    tcp dport @holes drop\n"
          "    tcp dport @cuts drop\n"
          "    tcp sport @cuts drop\n"
          "  }\n"
          "}\n";
    return nft("creating the table", ruleset);
}

bool NetFault::nft(const std::string& what, const std::string& command)
{
    // exitCode starts at -1, so a command that threw before running counts as failed below.
    CommandResult result;
    try {
        TempDir scratch("netfault");
        const std::string file = scratch.file("rules.nft");
        writeTextFile(file, command);
        result = runCommand({ kNft, "-f", file }, kNftBound);
    } catch (const std::exception& e) {
        result.output = e.what(); // the destructor calls this too: nothing may escape
    }
    if (result.exitCode == 0)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = "nft failed " + what + " (exit " + std::to_string(result.exitCode) + (result.timedOut ? ", timed out" : "")
        + "): " + result.output;
    return false;
}

bool NetFault::addTo(std::set<int>& ports, const char* set, int port)
{
    if (ports.count(port) != 0)
        return true;
    if (!nft(std::string("adding to ") + set,
            "add element inet " + table_ + " " + set + " { " + std::to_string(port) + " }\n"))
        return false;
    // Recorded only after nft succeeded, so a failed add can simply be tried again.
    ports.insert(port);
    return true;
}

bool NetFault::removeFrom(std::set<int>& ports, const char* set, int port)
{
    // nft reports an error for deleting an element that is not in the set, so a port that was
    // never faulted must not reach it.
    if (ports.count(port) == 0)
        return true;
    if (!nft(std::string("removing from ") + set,
            "delete element inet " + table_ + " " + set + " { " + std::to_string(port) + " }\n"))
        return false;
    ports.erase(port);
    return true;
}

bool NetFault::blackHole(int port)
{
    if (!ready_)
        return false;
    std::lock_guard<std::mutex> serial(faultMutex_);
    return addTo(holes_, "holes", port);
}

bool NetFault::cut(int port)
{
    if (!ready_)
        return false;
    std::lock_guard<std::mutex> serial(faultMutex_);
    return addTo(cuts_, "cuts", port);
}

bool NetFault::heal(int port)
{
    if (!ready_)
        return false;
    std::lock_guard<std::mutex> serial(faultMutex_);
    // Both removals run before their results are combined; a direct && would leave the cut in
    // place whenever removing the hole failed.
    const bool holeGone = removeFrom(holes_, "holes", port);
    const bool cutGone = removeFrom(cuts_, "cuts", port);
    return holeGone && cutGone;
}

} // namespace brokertest
