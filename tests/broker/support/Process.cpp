/*
 * Starts child processes, waits for them with a bound, and finds or holds loopback ports. Both
 * spawn functions hand an output descriptor to spawnWithOutput, which prepares everything that
 * allocates, forks, and leaves the child to execChild. runCommand builds on these: it spawns into
 * a scratch file, polls with waitForExit, kills at the deadline and reads the file back. A PID
 * returned by a spawn function has to be reaped by its caller through waitForExit.
 */
#include "support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace brokertest
{

namespace
{

constexpr auto kPollStep = std::chrono::milliseconds(10);

sockaddr_in loopbackAddress(int port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The child must not search PATH itself: between fork and exec only
// async-signal-safe calls are allowed, so the program is found up front.
std::string resolveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* pathVar = getenv("PATH");
    std::stringstream dirs(pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, so "/bin::/usr/bin" searches there
        // second.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Nothing was found; the failure then shows up in the child, whose execv fails and which exits
    // with 127.
    return name;
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void execChild(pid_t parent, const char* program, char* const* args, int nullFd, int outFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, and then the death signal would never come.
    // A changed parent PID reveals this.
    if (getppid() != parent) {
        _exit(126);
    }
    sigset_t none;
    // A signal mask survives exec, so signals blocked in the forking thread would stay blocked in
    // the program, SIGTERM for example.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The originals are close-on-exec, but dup2 clears that flag on the copies, so descriptors 0
    // to 2 stay open across exec.
    dup2(nullFd, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(outFd, STDERR_FILENO);
    // Sockets of the test's own clients must not live on in the child, or
    // closing them in the test would not end their connections.
    if (close_range(3, ~0U, 0) != 0) {
        // Reached when close_range fails, as it does on a kernel that lacks the call.
        for (int fd = 3; fd < 65536; ++fd) {
            close(fd);
        }
    }
    execv(program, args);
    _exit(127);
}

} // namespace

int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in addr = loopbackAddress(0);
    socklen_t len = sizeof(addr);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    close(fd);
    if (!ok) {
        throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:0");
    }
    return ntohs(addr.sin_port);
}

bool tcpPortAccepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr = loopbackAddress(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

void writeTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write error such as a full disk reaches the stream state
    // before it is checked.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace
{

// Starts argv with its stdout and stderr on outFd, which it closes in the
// parent either way.
pid_t spawnWithOutput(const std::vector<std::string>& argv, int outFd)
{
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // This function owns outFd, so a failure closes it here too. A caller may pass the result of a
    // failed open() straight in and gets -1 back.
    if (argv.empty() || nullFd < 0 || outFd < 0) {
        if (nullFd >= 0)
            close(nullFd);
        if (outFd >= 0)
            close(outFd);
        return -1;
    }
    const std::string program = resolveProgram(argv[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // The pointers lead into argv's own strings, which outlive the fork; execv takes non-const
        // pointers but does not change the text.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        execChild(parent, program.c_str(), args.data(), nullFd, outFd);
    }
    close(nullFd);
    // The parent must drop its copy: while any write end of a pipe is open, the reader gets no end
    // of file.
    close(outFd);
    return pid;
}

} // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outputFile)
{
    return spawnWithOutput(argv, open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

pid_t spawnProcessPiped(const std::vector<std::string>& argv, int* readFd)
{
    int fds[2];
    *readFd = -1;
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = spawnWithOutput(argv, fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *readFd = fds[0];
    return pid;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status)
{
    // waitpid takes 0 and negative values as groups of children, so passing on the -1 of a failed
    // spawn could reap an unrelated child.
    if (pid <= 0) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t done = waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for, so the process counts as ended.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            if (status != nullptr) {
                *status = st;
            }
            return true;
        }
        // Checked after waitpid, so a timeout of 0 still polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    CommandResult result;
    TempDir scratch("brokertest-cmd");
    const std::string outputFile = scratch.file("output.txt");
    const pid_t pid = spawnProcess(argv, outputFile);
    if (pid < 0) {
        result.output = "cannot start " + (argv.empty() ? std::string("(nothing)") : argv[0]);
        return result;
    }
    int status = 0;
    if (!waitForExit(pid, timeout, &status)) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        // SIGKILL does not remove the process entry; this second wait reaps the child so that no
        // zombie remains.
        waitForExit(pid, std::chrono::seconds(5), &status);
    }
    // A command ended by a signal has no exit status and keeps the initial -1.
    if (!result.timedOut && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.output = readTextFile(outputFile);
    return result;
}

} // namespace brokertest

namespace brokertest
{

// Binding without listen() is what makes the kernel refuse connections. The constructor does not
// throw: when a step fails, port() stays 0, and the destructor closes whatever was opened.
ClosedPort::ClosedPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (fd_ >= 0)
        close(fd_);
}

} // namespace brokertest
