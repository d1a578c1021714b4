/*
 * Runs a mosquitto child process for a test and tracks it through pid_, which is positive only
 * while a started process has not been seen to end. Construction checks the options, settles the
 * port, writes the configuration into a temporary folder and, unless told otherwise, starts the
 * broker. start() may move to another port if the first was taken, and judges success by the log
 * together with a TCP connect. stop(), kill() and isRunning() reset pid_ once the process is gone,
 * so start() can launch again from the same folder.
 */
#include "support/MosquittoBroker.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brokertest
{

namespace
{

constexpr auto kStartBound = std::chrono::seconds(10);
constexpr auto kStartStep = std::chrono::milliseconds(20);
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr auto kKillBound = std::chrono::seconds(5);
// A picked port can be taken by someone else before the broker binds it.
constexpr int kPortAttempts = 5;

std::string describeStatus(int status)
{
    std::ostringstream text;
    if (WIFEXITED(status)) {
        text << "exited with status " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        text << "killed by signal " << WTERMSIG(status);
    } else {
        text << "ended (status " << status << ")";
    }
    return text.str();
}

void requireTlsFiles(const BrokerOptions& options)
{
    if (!options.tls) {
        return;
    }
    if (options.certFile.empty() || options.keyFile.empty()) {
        throw std::invalid_argument("a TLS broker needs certFile and keyFile");
    }
    if (options.requireClientCert && options.caFile.empty()) {
        throw std::invalid_argument("requireClientCert needs caFile");
    }
}

} // namespace

MosquittoBroker::MosquittoBroker(BrokerOptions options)
    : options_(std::move(options))
    , dir_(std::make_unique<TempDir>("mosquitto"))
{
    requireTlsFiles(options_);
    port_ = options_.port != 0 ? options_.port : freeLoopbackPort();
    if (options_.passwordAuth) {
        writePasswordFile();
    }
    writeConfig();
    // The message carries the log text because the folder goes away when the constructor throws.
    // The destructor does not run then, but a failed start() has already ended the process.
    if (options_.startNow && !start()) {
        throw std::runtime_error("mosquitto did not start: " + lastError_ + "\n" + logText());
    }
}

MosquittoBroker::~MosquittoBroker() { stop(); }

const std::string& MosquittoBroker::dir() const { return dir_->path(); }

std::string MosquittoBroker::uri() const
{
    return std::string(options_.tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

std::string MosquittoBroker::uriLocalhost() const
{
    return std::string(options_.tls ? "ssl" : "tcp") + "://localhost:" + std::to_string(port_);
}

std::string MosquittoBroker::logFile() const { return dir_->file("mosquitto.log"); }

std::string MosquittoBroker::outputFile() const { return dir_->file("stdout.txt"); }

std::string MosquittoBroker::logText() const { return readTextFile(logFile()) + readTextFile(outputFile()); }

void MosquittoBroker::writePasswordFile()
{
    if (options_.user.empty()) {
        throw std::invalid_argument("passwordAuth needs a user name");
    }
    const CommandResult made
        = runCommand({ "mosquitto_passwd", "-b", "-c", dir_->file("passwd"), options_.user, options_.password },
            std::chrono::seconds(20));
    if (made.exitCode != 0) {
        throw std::runtime_error("mosquitto_passwd failed: " + made.output);
    }
}

void MosquittoBroker::writeConfig()
{
    std::ostringstream conf;
    // These settings are global, so they also hold for listeners added through extraConfig.
    // Started as root, mosquitto would switch to an unprivileged user; `user root` prevents that,
    // so it keeps its access to the folder.
    conf << "per_listener_settings false\n"
         << "user root\n"
         << "allow_anonymous " << (options_.passwordAuth ? "false" : "true") << "\n"
         << "log_dest file " << logFile() << "\n"
         << "log_type all\n"
         << "log_timestamp true\n"
         << "connection_messages true\n";
    if (options_.passwordAuth) {
        conf << "password_file " << dir_->file("passwd") << "\n";
    }
    if (options_.persistent) {
        conf << "persistence true\n"
             << "persistence_location " << dir() << "/\n"
             << "autosave_interval 1\n";
    } else {
        conf << "persistence false\n";
    }
    // Everything after the listener line configures that listener.
    conf << "listener " << port_ << " 127.0.0.1\n";
    if (options_.tls) {
        if (!options_.caFile.empty()) {
            conf << "cafile " << options_.caFile << "\n";
        }
        conf << "certfile " << options_.certFile << "\n"
             << "keyfile " << options_.keyFile << "\n";
        if (options_.requireClientCert) {
            conf << "require_certificate true\n"
                 << "use_identity_as_username false\n";
        }
    }
    // Listener options that come before the first further `listener` line still apply to the main
    // listener above.
    for (const std::string& line : options_.extraConfig) {
        conf << line << "\n";
    }
    writeTextFile(dir_->file("mosquitto.conf"), conf.str());
}

bool MosquittoBroker::start()
{
    if (isRunning()) {
        return true;
    }
    // Only a port picked by this class may be exchanged; one set by the caller is kept, and the
    // start fails instead.
    const bool portIsOurs = options_.port == 0;
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        bool portTaken = false;
        if (launchOnce(&portTaken)) {
            return true;
        }
        if (!portTaken || !portIsOurs) {
            return false;
        }
        // The configuration names the port, so it has to be written again. Callers should take
        // uri() after start(), as the port may have changed.
        port_ = freeLoopbackPort();
        writeConfig();
    }
    return false;
}

bool MosquittoBroker::launchOnce(bool* portTaken)
{
    // The files may hold text from an earlier run. Searches begin at these offsets, so an old
    // running or port-in-use line is not taken for a new one.
    const std::size_t logBefore = readTextFile(logFile()).size();
    const std::size_t outBefore = readTextFile(outputFile()).size();
    lastError_.clear();
    pid_ = spawnProcess({ "mosquitto", "-c", dir_->file("mosquitto.conf") }, outputFile());
    if (pid_ < 0) {
        lastError_ = "cannot fork for mosquitto";
        return false;
    }
    if (waitUntilListening(logBefore)) {
        return true;
    }
    // Ends a process that never became ready; if it has already exited, pid_ is -1 and this does
    // nothing.
    kill();
    const std::string inUse = "Address already in use";
    *portTaken = readTextFile(logFile()).find(inUse, logBefore) != std::string::npos
        || readTextFile(outputFile()).find(inUse, outBefore) != std::string::npos;
    return false;
}

// A TCP answer alone proves nothing: another socket may hold the port. The
// broker logs "running" once all of its listeners are open.
bool MosquittoBroker::waitUntilListening(std::size_t logBefore)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Collects the child if it has ended. pid_ is then cleared at once, because the system may
        // give the number to another process, which stop() must not signal.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            pid_ = -1;
            lastError_ = "mosquitto " + describeStatus(status) + " during start-up";
            return false;
        }
        const bool running = readTextFile(logFile()).find(" running", logBefore) != std::string::npos;
        if (running && tcpPortAccepts(port_)) {
            return true;
        }
        std::this_thread::sleep_for(kStartStep);
    }
    lastError_ = "mosquitto did not listen on port " + std::to_string(port_) + " within the start-up bound";
    return false;
}

void MosquittoBroker::stop()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // SIGTERM stays pending while the process is stopped, so a frozen broker needs SIGCONT to act
    // on it. Without that it would sit out the 5 s bound and be killed before saving its state.
    if (frozen_) {
        ::kill(pid_, SIGCONT);
    }
    if (waitForExit(pid_, kStopBound)) {
        pid_ = -1;
        frozen_ = false;
        return;
    }
    kill();
}

void MosquittoBroker::kill()
{
    // The guard matters: a pid of -1 would signal every process the user may signal, and 0 the
    // whole process group.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    waitForExit(pid_, kKillBound);
    pid_ = -1;
    frozen_ = false;
}

bool MosquittoBroker::restart()
{
    stop();
    return start();
}

// The kernel still completes TCP connects and buffers data for a stopped process, so clients meet
// silence rather than an error.
void MosquittoBroker::freeze()
{
    if (pid_ <= 0 || frozen_) {
        return;
    }
    ::kill(pid_, SIGSTOP);
    frozen_ = true;
}

void MosquittoBroker::thaw()
{
    if (pid_ <= 0 || !frozen_) {
        return;
    }
    ::kill(pid_, SIGCONT);
    frozen_ = false;
}

// Also collects a broker that ended by itself and records how, which lets start() launch a new
// one. A frozen broker counts as running, because waitpid() without WUNTRACED does not report
// stops.
bool MosquittoBroker::isRunning()
{
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        lastError_ = "mosquitto " + describeStatus(status);
        pid_ = -1;
        frozen_ = false;
        return false;
    }
    return true;
}

} // namespace brokertest
