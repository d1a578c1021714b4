// Child processes, temporary folders and loopback ports for the broker tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/TempFiles.h"

namespace brokertest
{

// A private folder under the system temp folder (tests/common/TempFiles.h)
// named after the broker tests.
class TempDir : public testcommon::TempDir
{
public:
    explicit TempDir(const std::string& prefix = "brokertest")
        : testcommon::TempDir(prefix)
    {
    }
};

// Binds 127.0.0.1:0, reads the port the kernel chose and closes the socket.
// Throws std::runtime_error when no socket can be bound.
int freeLoopbackPort();

// A loopback port held bound but never listening: connections to it are
// refused, and no other test's broker can take it while the object lives
// (a port from freeLoopbackPort may be reused by a parallel test).
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ClosedPort(ClosedPort&& other) noexcept
        : fd_(other.fd_)
        , port_(other.port_)
    {
        other.fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// True when a plain TCP connection to 127.0.0.1:port is accepted.
bool tcpPortAccepts(int port);

// Writes text to a file, replacing it; throws std::runtime_error on failure.
void writeTextFile(const std::string& path, const std::string& text);

// The whole file as text; empty when it cannot be read.
std::string readTextFile(const std::string& path);

// Starts argv[0] (a path or a name looked up in PATH) with stdin from
// /dev/null and stdout and stderr appended to outputFile. The child is
// killed by the kernel when the thread that started it ends, so a crashed
// test leaves nothing behind: start long-lived children from the test's own
// thread. Returns the PID, or -1 when the child could not be created; a
// program that cannot be executed exits with status 127.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outputFile);

// As spawnProcess, but stdout and stderr go into a pipe; *readFd receives
// its read end (close-on-exec, the caller's to close), -1 on failure.
pid_t spawnProcessPiped(const std::vector<std::string>& argv, int* readFd);

// Waits up to timeout for pid to end and reaps it. Returns true when it has
// ended; *status receives the waitpid status when not null.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

struct CommandResult {
    int exitCode = -1; // the exit status, or -1 when killed or not started
    bool timedOut = false; // the command was killed at the deadline
    std::string output; // stdout and stderr interleaved
};

// Runs a command to its end, bounded by timeout, and collects its output.
// The arguments are passed as they are, without a shell.
CommandResult runCommand(
    const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace brokertest
