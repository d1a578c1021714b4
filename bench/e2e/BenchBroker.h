// The mosquitto each bench_e2e run starts on a free 127.0.0.1 port.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "E2eBasics.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"

namespace e2e
{

// A mosquitto for the benchmark. By default it logs nothing per message
// (start-up, connections, subscriptions): the test-support broker logs every
// PUBLISH twice, which at these rates slows the broker itself. Per-client queues
// are unbounded, so a subscriber that falls behind loses nothing and the
// benchmark measures its rate rather than the broker's drop policy.
class BenchBroker
{
public:
    explicit BenchBroker(bool supportBroker)
        : useSupport_(supportBroker)
    {
    }
    ~BenchBroker() { stop(); }
    BenchBroker(const BenchBroker&) = delete;
    BenchBroker& operator=(const BenchBroker&) = delete;

    bool start(std::string& error)
    {
        if (useSupport_)
            return startSupport(error);
        for (int attempt = 0; attempt < 3; ++attempt)
            if (startQuiet(error))
                return true;
        return false;
    }

    void stop()
    {
        if (support_) {
            support_->stop();
            support_.reset();
        }
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!brokertest::waitForExit(pid_, std::chrono::seconds(5)))
            killChild(pid_);
        pid_ = -1;
    }

    int port() const { return support_ ? support_->port() : port_; }
    pid_t pid() const { return support_ ? support_->pid() : pid_; }
    std::string logPath() const { return (support_ ? support_->dir() : dir_->path()) + "/mosquitto.log"; }
    std::streamoff logSize() const { return fileSize(logPath()); }

    // True once the broker has logged the subscription "<id> <qos> <topic>"
    // after byte `from` of its log.
    bool subscribed(const std::string& clientId, int qos, const std::string& topic, std::streamoff from) const
    {
        const std::string line = " " + clientId + " " + std::to_string(qos) + " " + topic + "\n";
        return readFrom(logPath(), from).find(line) != std::string::npos;
    }

private:
    bool startSupport(std::string& error)
    {
        brokertest::BrokerOptions options;
        options.extraConfig = { "max_queued_messages 0" };
        try {
            support_ = std::make_unique<brokertest::MosquittoBroker>(options);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        return true;
    }

    void writeConfig()
    {
        std::ostringstream conf;
        conf << "per_listener_settings false\n"
             << "user root\n"
             << "allow_anonymous true\n"
             << "persistence false\n"
             << "log_dest file " << logPath() << "\n"
             << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
             << "log_timestamp true\n"
             << "max_queued_messages 0\n"
             << "listener " << port_ << " 127.0.0.1\n";
        brokertest::writeTextFile(dir_->file("mosquitto.conf"), conf.str());
    }

    bool startQuiet(std::string& error)
    {
        dir_ = std::make_unique<TempDir>("bench-mosquitto");
        port_ = brokertest::freeLoopbackPort();
        writeConfig();
        pid_ = brokertest::spawnProcess({ "mosquitto", "-c", dir_->file("mosquitto.conf") }, dir_->file("output.txt"));
        if (pid_ < 0) {
            error = "cannot start mosquitto";
            return false;
        }
        const Deadline deadline(10);
        const bool up = pollUntil(
            [&] {
                return brokertest::readTextFile(logPath()).find(" running") != std::string::npos
                    && brokertest::tcpPortAccepts(port_);
            },
            deadline, 10, 5000);
        if (up)
            return true;
        error = "mosquitto did not listen: " + brokertest::readTextFile(logPath())
            + brokertest::readTextFile(dir_->file("output.txt"));
        killChild(pid_);
        pid_ = -1;
        return false;
    }

    bool useSupport_;
    std::unique_ptr<brokertest::MosquittoBroker> support_;
    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace e2e
