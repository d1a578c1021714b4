// A real mosquitto broker on a private 127.0.0.1 port for one test.
#pragma once

#include "support/Process.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace brokertest
{

struct BrokerOptions {
    int port = 0; // 0: a free loopback port is picked once, at construction
    bool startNow = true; // false: configure only; call start() later

    bool tls = false; // the listener speaks TLS only
    std::string caFile; // trusted CA for client certificates (tls)
    std::string certFile; // the broker's certificate (tls)
    std::string keyFile; // the broker's private key (tls)
    bool requireClientCert = false; // tls: refuse clients without a certificate signed by caFile

    bool passwordAuth = false; // refuse anonymous clients; user/password are the one account
    std::string user;
    std::string password;

    bool persistent = false; // keep sessions and queued messages across restarts

    std::vector<std::string> extraConfig; // appended to mosquitto.conf as they are
};

// Owns one mosquitto process and its folder (configuration, password file,
// persistence, log). The destructor stops the broker and removes the folder.
// It signals only the PID it started. All calls come from the test's own
// thread (the broker is killed when the thread that started it ends).
class MosquittoBroker
{
public:
    explicit MosquittoBroker(BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker on port() and waits until it accepts TCP connections.
    // Returns false (details in lastError() and logText()) when it exits or
    // does not listen within the start-up bound. True when already running.
    bool start();
    // SIGTERM, then SIGKILL if it has not ended within the bound; a
    // persistent broker writes its state on SIGTERM. No-op when not running.
    void stop();
    // SIGKILL: a crash, nothing is saved.
    void kill();
    // stop() and start() on the same port.
    bool restart();
    // SIGSTOP / SIGCONT: the broker keeps its sockets but answers nothing.
    void freeze();
    void thaw();

    bool isRunning();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // "tcp://127.0.0.1:P", or "ssl://127.0.0.1:P" for a TLS broker.
    std::string uri() const;
    // The same with the host name "localhost", which TLS host checks match.
    std::string uriLocalhost() const;
    const std::string& dir() const;
    // The broker's log file followed by what it wrote to stdout/stderr.
    std::string logText() const;
    const std::string& lastError() const { return lastError_; }
    const BrokerOptions& options() const { return options_; }

private:
    void writeConfig();
    void writePasswordFile();
    bool launchOnce(bool* portTaken);
    bool waitUntilListening(std::size_t logBefore);
    std::string logFile() const;
    std::string outputFile() const;

    BrokerOptions options_;
    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool frozen_ = false;
    std::string lastError_;
};

} // namespace brokertest
