/*
 * Turns the arguments into options, then hosts the driver plug-in until a quit command, an elapsed
 * time, a stop signal or a failed standard output ends the run. runDriver loads the configuration
 * and script, opens the plug-in, routes the log and creates the driver; runStarted builds the
 * display, commands and queue around it, starts it and enters loop. There one thread polls, with a
 * Run holding the shared state, and each round moves session changes from the log to the display.
 * stopAndUnload then gives the exit status, which a failed script line can still turn from 0 to 1.
 */
#include "RunCommand.h"

#include <dlfcn.h>
#include <functional>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "IDDriver.h"
#include "TagTable.h"
#include "run/CommandQueue.h"
#include "run/Commands.h"
#include "run/ConsoleError.h"
#include "run/Display.h"
#include "run/InputReader.h"
#include "run/LogTail.h"
#include "run/Plugin.h"
#include "run/RawInput.h"
#include "run/RunClock.h"
#include "run/ScreenDisplay.h"
#include "run/SessionStates.h"
#include "run/StopSignals.h"

using namespace drvrun;

namespace
{

constexpr int kPollStepMs = 50; // longest sleep of the loop: waits and signals are seen this soon
constexpr int kStopBoundMs = 5000; // a stop that takes longer counts as hung

// Blank lines are kept, because runStarted numbers script lines by their position in this vector:
// the third entry is queued with number 3. A trailing carriage return is dropped, so a file with
// CRLF endings gives the same commands.
bool readScript(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read script '" + path + "'";
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return true;
}

// Everything the loop works with; all of it lives on the main thread.
struct Run {
    const RunOptions& opts;
    IDDriver& driver;
    const TagTable& tags;
    InputReader& input;
    Display& display;
    CommandQueue& queue;
    SessionStates& sessions;
    LogFileLines& logLines; // the --log file's new lines; nothing without --log
    const int64_t origin; // steadyMs() just before the driver was started
    const DriverStatus& counters;
    int64_t statusDue = 0; // run time of the next --status-json write
    bool statusFailed = false; // a write failed and was reported

    int64_t now() const { return steadyMs() - origin; }
    // Run time in ms at which --for ends the run: 2.5 s gives 2500. Without --for it is INT64_MAX,
    // so the minimum taken in waitForInput is left to the other terms.
    int64_t deadline() const
    {
        return opts.forSeconds > 0 ? static_cast<int64_t>(opts.forSeconds * 1000.0) : INT64_MAX;
    }
};

// Sleeps until input, a signal or the next due time, at most one poll step.
void waitForInput(Run& run, int64_t runMs)
{
    // The nearest due time wins: with a deadline of 5000 and runMs at 4980 the sleep is at most 20
    // ms, not the 50 of the poll step.
    int64_t due
        = std::min({ run.display.msUntilDue(runMs), run.deadline() - runMs, static_cast<int64_t>(kPollStepMs) });
    if (!run.opts.statusJson.empty())
        due = std::min(due, run.statusDue - runMs);
    pollfd fds[2] = { { g_wakePipe[0], POLLIN, 0 }, { run.input.fd(), POLLIN, 0 } };
    // A due time already past is raised to 0, since poll takes a negative timeout as none and
    // would block. Without an input descriptor only the wake pipe is watched.
    const int n = poll(fds, run.input.fd() >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(due, 0)));
    // A timeout and a failed poll, including one interrupted by a signal, both lead to the next
    // round, where loop looks at g_stopSignal.
    if (n <= 0)
        return;
    if (fds[0].revents != 0)
        drainWakePipe();
    if (run.input.fd() < 0 || fds[1].revents == 0)
        return;
    std::vector<std::string> lines;
    run.input.readOnce(lines);
    for (const std::string& line : lines)
        if (!run.display.takesLine(line))
            run.queue.push(line);
    run.display.poke();
}

// Writes the --status-json file when it is due; reports the first failure.
void writeStatusJson(Run& run, int64_t t)
{
    if (run.opts.statusJson.empty() || t < run.statusDue)
        return;
    // Counted from this write, not from the previous due time, so a late write causes no burst:
    // due at 1000 but reached at 1040 with an interval of 1000, the next is due at 2040.
    run.statusDue = t + run.opts.intervalMs;
    std::string error;
    if (run.counters.writeDocument(run.opts.statusJson, error) || run.statusFailed)
        return;
    run.statusFailed = true;
    consoleError("--status-json: " + error);
}

// Runs until something ends the run; returns what did.
std::string loop(Run& run)
{
    // One time stamp serves the whole round. The ending conditions are tested in this order, so a
    // signal that arrives as the deadline passes is the reason given.
    for (;;) {
        const int64_t t = run.now();
        if (g_stopSignal != 0)
            return std::string("signal ") + (g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
        if (t >= run.deadline())
            return "--for elapsed";
        if (!std::cout)
            return "standard output closed";
        if (run.queue.step(t))
            return "quit";
        // Log lines are fed before the changes are taken, so a session change found here reaches
        // the display ahead of this round's refresh.
        run.logLines.poll([&](const std::string& line) { run.sessions.feed(line); });
        for (const SessionStates::Entry& e : run.sessions.takeChanges())
            run.display.sessionChanged(t, e);
        run.display.refresh(t);
        writeStatusJson(run, t);
        waitForInput(run, t);
    }
}

// Stops, destroys and unloads the driver. A watchdog ends the process with
// status 3 if that does not finish within the bound, because a host that
// hangs in stop is the fault an integrator most needs to see.
int stopAndUnload(Plugin& plugin, IDDriver* driver, const std::function<void()>& afterDestroy)
{
    // _exit in the watchdog flushes no streams, so pending output has to go out now.
    std::cout << std::flush;
    std::mutex m;
    std::condition_variable cv;
    bool done = false; // guarded by m: set by the main thread, read by the watchdog
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers spurious wake-ups and a notification sent before this wait begins;
        // a false result means the bound passed with done still unset.
        if (cv.wait_for(lock, std::chrono::milliseconds(kStopBoundMs), [&] { return done; }))
            return;
        restoreTerminal();
        consoleError("the driver did not stop within 5 s");
        _exit(3);
    });
    driver->stop();
    // Copied before destroy, since the driver cannot be asked afterwards and the verdict below
    // needs it.
    const std::string status = driver->status();
    plugin.destroy(driver);
    afterDestroy(); // the plug-in's code is still loaded
    dlclose(plugin.lib);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    // The thread uses m, cv and done from this stack frame, so it must end before the function
    // returns.
    watchdog.join();
    if (status == "Stopped")
        return 0;
    consoleError("stop returned but the driver reports status '" + status + "'");
    return 1;
}

int fail(const std::string& why)
{
    consoleError(why);
    return 1;
}

// Points the driver's log where the options say, before the driver starts.
bool routeLog(const RunOptions& opts, bool screen, LogTail& tail, std::streamoff& logStart, std::string& error)
{
    // Duplicated before standard error is redirected, so a descriptor for the console remains; if
    // dup fails, standard error itself is used.
    g_consoleErr = dup(STDERR_FILENO);
    if (g_consoleErr < 0)
        g_consoleErr = STDERR_FILENO;
    if (!opts.logFile.empty())
        return redirectStderrTo(opts.logFile, logStart, error);
    // Always read, for the session states; without a terminal the lines go
    // on to standard error as before.
    if (!tail.start(!screen)) {
        error = "cannot capture the driver's log";
        return false;
    }
    return true;
}

// The failed script lines, each on a line of its own, and whether there
// were any.
bool reportScriptFailures(const CommandQueue& queue, int64_t runMs)
{
    const std::vector<std::string>& failed = queue.scriptFailures();
    for (const std::string& f : failed)
        std::cout << stamp(runMs) << " failed: " << f << "\n";
    std::cout << std::flush;
    if (!failed.empty())
        consoleError("the script failed at " + failed.front()
            + (failed.size() > 1 ? " (and " + std::to_string(failed.size() - 1) + " more)" : ""));
    return !failed.empty();
}

int runStarted(const RunOptions& opts, const TagTable& tags, SessionStates& sessions,
    const std::vector<std::string>& script, Plugin& plugin, IDDriver* driver, LogTail* tail, std::streamoff logStart)
{
    const bool screen = isatty(STDOUT_FILENO) != 0;
    const bool editing = screen && isatty(STDIN_FILENO) != 0 && enterRawInput();
    InputReader input(editing);
    std::unique_ptr<Display> display;
    if (screen)
        display = std::make_unique<ScreenDisplay>(*driver, tags, opts.intervalMs, opts, tail, input, sessions);
    else
        display = std::make_unique<PlainDisplay>(*driver, tags, opts.intervalMs);
    const int64_t origin = steadyMs();
    Commands commands(
        *driver, tags, sessions, [&](const std::string& line) { display->say(steadyMs() - origin, line); });
    const DriverStatus counters(plugin.status);
    commands.showCounters(&counters);
    display->showCounters(&counters);
    CommandQueue queue(commands, opts.logFile, logStart);
    // Queued before the loop first reads standard input, so script lines enter the queue ahead of
    // typed ones.
    for (size_t i = 0; i < script.size(); ++i)
        queue.pushScript(script[i], static_cast<int>(i) + 1);
    LogFileLines logLines;
    if (!opts.logFile.empty())
        logLines.reset(opts.logFile, logStart);
    Run run { opts, *driver, tags, input, *display, queue, sessions, logLines, origin, counters };
    const int started = driver->start(opts.config);
    // A result other than 1 is shown but does not end the run: the loop still serves commands, and
    // the driver is stopped and destroyed as usual.
    if (started != 1)
        display->say(run.now(), "start returned " + std::to_string(started));
    const std::string reason = loop(run);
    display->finish(run.now());
    display->say(run.now(), "stopping: " + reason);
    restoreTerminal();
    if (tail != nullptr)
        tail->finish();
    // The stopped driver's last document: its final counters, "offline".
    const int rc = stopAndUnload(plugin, driver, [&] {
        // A due time of 0 with t = 0 passes the check in writeStatusJson, whatever time the last
        // write had scheduled.
        run.statusDue = 0;
        writeStatusJson(run, 0);
    });
    std::cout << stamp(run.now()) << (rc == 0 ? " stopped cleanly" : " stop did not complete") << "\n" << std::flush;
    const bool scriptFailed = reportScriptFailures(queue, run.now());
    // A stop failure keeps its own code; a failed script changes only a clean 0 to 1.
    return rc == 0 && scriptFailed ? 1 : rc;
}

} // namespace

const char* runCommandsHelp() { return kCommandsHelp; }

static bool optionValue(const std::vector<std::string>& args, size_t& i, std::string& value, std::string& error)
{
    if (i + 1 >= args.size()) {
        error = "option " + args[i] + " needs a value";
        return false;
    }
    value = args[++i];
    return true;
}

// The range checks sit in the branch conditions, so a known option with a bad value, such as
// --interval 0, falls through to the single error branch and leaves opts unchanged.
static bool applyOption(const std::string& name, const std::string& value, RunOptions& opts, std::string& error)
{
    int ms = 0;
    double seconds = 0;
    if (name == "--driver")
        opts.driverPath = value;
    else if (name == "--log")
        opts.logFile = value;
    else if (name == "--script")
        opts.scriptFile = value;
    else if (name == "--interval" && parseMs(value, ms) && ms > 0)
        opts.intervalMs = ms;
    else if (name == "--for" && parseNumber(value, seconds) && seconds > 0 && seconds < 1e9)
        opts.forSeconds = seconds;
    else if (name == "--status-json" && !value.empty())
        opts.statusJson = value;
    else {
        error = "bad value '" + value + "' for " + name;
        return false;
    }
    return true;
}

// An argument that does not start with "--" is the configuration path, which may stand before,
// between or after the options. An option given twice keeps the later value.
bool parseRunOptions(const std::vector<std::string>& args, RunOptions& opts, std::string& error)
{
    static const char* const known[] = { "--driver", "--log", "--script", "--interval", "--for", "--status-json" };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.compare(0, 2, "--") != 0) {
            if (!opts.config.empty()) {
                error = "unexpected argument '" + a + "'";
                return false;
            }
            opts.config = a;
            continue;
        }
        if (std::find(std::begin(known), std::end(known), a) == std::end(known)) {
            error = "unknown option '" + a + "'";
            return false;
        }
        std::string value;
        if (!optionValue(args, i, value, error) || !applyOption(a, value, opts, error))
            return false;
    }
    if (opts.config.empty())
        error = "run needs a configuration file";
    return !opts.config.empty();
}

int runDriver(const RunOptions& opts)
{
    TagTable tags;
    SessionStates sessions;
    std::vector<std::string> script;
    std::string error;
    // These files are read before the plug-in is opened, so a bad path ends the run with no driver
    // code loaded.
    if (!tags.load(opts.config, error) || !sessions.load(opts.config, error))
        return fail(error);
    if (!opts.scriptFile.empty() && !readScript(opts.scriptFile, script, error))
        return fail(error);
    Plugin plugin;
    if (!openPlugin(opts.driverPath.empty() ? defaultDriverPath() : opts.driverPath, plugin, error))
        return fail(error);
    if (!installStopSignals())
        return fail("cannot set up signal handling");
    LogTail tail;
    tail.onLine([&sessions](const std::string& line) { sessions.feed(line); });
    std::streamoff logStart = 0;
    const bool screen = isatty(STDOUT_FILENO) != 0;
    if (!routeLog(opts, screen, tail, logStart, error))
        return fail(error);
    // The log is already routed, so lines written while the driver is being created are captured
    // too.
    IDDriver* driver = plugin.create();
    if (driver == nullptr)
        return fail("the plug-in's create returned no driver");
    return runStarted(
        opts, tags, sessions, script, plugin, driver, screen && opts.logFile.empty() ? &tail : nullptr, logStart);
}
