// End-to-end speed of the driver against a local mosquitto broker.
//
// One program, several modes; each prints "RESULT name=value" lines and a
// table for people:
//   inbound   messages decoded per second by a SUB session of 50 tags, against
//             mosquitto_sub on the same stream from the same publisher;
//   outbound  host writes per second published by a mode-0 PUB session,
//             against a bare client sending the same payloads;
//   idle      CPU of 200 connected sessions that have nothing to do;
//   memory    resident size of 200 sessions / 5000 tags, and the cost of one
//             queued value;
//   publish   (helper) the publisher that the other modes start as a child
//             process, so that it never shares the client library's threads
//             with the driver under test. Inbound streams are MQTT packets
//             written straight to a socket: the asynchronous Paho client,
//             kept as --publisher paho, stalls when the broker pushes back
//             and then bounds both sides of the comparison.
//
// Every child (broker, publisher, mosquitto_sub) is started from the main
// thread, listens or connects on 127.0.0.1 only and is ended by its PID.
// Every wait is bounded by the configuration's deadline. The driver runs in
// this process; its log (standard error) goes to a file.
#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "driver/MQTTDriver.h"
#include "payload/InboundDecode.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"
#include "support/TestClient.h"
#include "tags/TagQueues.h"

namespace {

using Clock = std::chrono::steady_clock;
using brokertest::TempDir;

// Field j belongs to device j / 10 and member j % 10 in the nested layout, so field 23 is
// "dev2.volt". kFields has to stay a multiple of kFieldsPerDevice for the last device to be as
// full as the others.
constexpr int kFields = 50;
constexpr int kFieldsPerDevice = 10;
const char* const kDeviceFields[kFieldsPerDevice] = {"temp", "hum",  "press", "volt",  "amps",
                                                      "rpm",  "flow", "level", "state", "alarm"};

// ---------------------------------------------------------------- basics --

// CLOCK_MONOTONIC is one clock for all processes of the machine, so the
// publisher's send times and this process's end times can be subtracted.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void sleepUs(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// A fixed end point on the monotonic clock. One object is passed by reference through a whole
// configuration, so its steps draw on a single time budget rather than each starting a new one.
// Fractions below a millisecond are cut off when the end is computed.
class Deadline {
public:
    explicit Deadline(double seconds)
        : end_(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)))
    {
    }
    bool passed() const { return Clock::now() >= end_; }
    // Negative once the end has passed. A caller that hands the result on as a limit then gets a
    // limit that has already expired, so the wait makes one check and gives up.
    double secondsLeft() const { return std::chrono::duration<double>(end_ - Clock::now()).count(); }

private:
    Clock::time_point end_;
};

// Polls `done` every `stepUs` until it holds or the deadline (or `limitS`,
// whichever comes first) passes.
bool pollUntil(const std::function<bool()>& done, const Deadline& deadline, double limitS, int stepUs = 1000)
{
    // Second bound, counted from this call; the shared deadline may have much more or much less
    // time left than limitS.
    const Deadline own(limitS);
    while (!done()) {
        // The condition is evaluated once more after time has run out, so something that came true
        // during the last sleep still counts as success.
        if (deadline.passed() || own.passed())
            return done();
        sleepUs(stepUs);
    }
    return true;
}

// Takes a copy because sorting reorders the values and the series must keep their run order. {3,
// 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and an empty series gives 0, which the printing code
// treats as "no figure".
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void result(const std::string& name, double value)
{
    // Six significant digits, so 100000 prints as 100000 but 1000000 prints as 1e+06; a reader of
    // these lines must accept exponents.
    std::printf("RESULT %s=%.6g\n", name.c_str(), value);
    // Standard output is block buffered when it goes to a pipe or file. Flushing each line keeps
    // the figures already printed if a later step ends the process.
    std::fflush(stdout);
}

// The attribute lets the compiler check the arguments against the format string, which it cannot
// do for a plain variadic function.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    // The "# " prefix keeps remarks apart from the RESULT lines for a program that reads this
    // output.
    std::fputs("# ", stdout);
    std::vprintf(fmt, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

// Resident size of this process in KB, or -1 if it cannot be read. The second number of statm
// counts resident pages, so with 4096-byte pages 2500 of them give 2500 * 4 = 10000 KB.
long rssKb()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

double cpuSecondsOf(const rusage& u)
{
    // User and system time are added field by field, and the microseconds may exceed a full second
    // before the division: 1.6 s user and 0.7 s system give 1 + 1300000 / 1e6 = 2.3.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSecondsOf(u);
}

// CPU time of the calling thread, to leave the benchmark's own polling out
// of the driver's figures.
double threadCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return cpuSecondsOf(u);
}

// Nanoseconds on a CPU from a schedstat file: exact, where stat counts whole
// clock ticks that a thread waking for microseconds never reaches.
double schedstatSeconds(const std::filesystem::path& file)
{
    std::ifstream in(file);
    // The first number in the file is the time spent on a CPU. It stays 0 if the file cannot be
    // read, for example because the thread or process has just ended.
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// CPU seconds of a single-threaded child (the broker).
double childCpuSeconds(pid_t pid) { return schedstatSeconds("/proc/" + std::to_string(pid) + "/schedstat"); }

// CPU seconds of this process's threads, summed by thread name. The session
// threads carry the process's name; the client library names its own
// ("MQTTAsync_rcv" decodes every message).
std::map<std::string, double> cpuByThreadName()
{
    std::map<std::string, double> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task/")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Threads that share a name are added together. The sum covers the threads alive at this
        // moment, so the time of a thread that ends between two readings drops out of their
        // difference.
        out[name] += schedstatSeconds(entry.path() / "schedstat");
    }
    return out;
}

// Looks up one name in a fresh reading; a name that no live thread carries gives 0. The overload
// without arguments measures the calling thread instead.
double threadCpuSeconds(const std::string& name) { return cpuByThreadName()[name]; }

// Number of threads in this process, or -1 if the line is not found. The offset 8 skips
// "Threads:", and atoi skips the white space that follows it.
int threadCount()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

std::string selfExe()
{
    char buf[4096];
    // readlink does not terminate the text it writes, so the string is built from the returned
    // length. If the call fails, the path of the link itself is used in place of its target.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// Text of a file from byte `offset` on.
std::string readFrom(const std::string& path, std::streamoff offset)
{
    // Binary mode keeps `offset` a plain byte position, matching what fileSize returns. A file
    // that cannot be opened reads as empty text, so a poll over a log that does not exist yet
    // simply finds nothing.
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::streamoff fileSize(const std::string& path)
{
    // Opening at the end makes the first position the file's size. A missing file counts as 0, so
    // a later readFrom starts at its beginning.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// ------------------------------------------------------------- processes --

// Waits for a child with a fine step, so that its exit time is measured to
// about 0.1 ms; `cpu` receives the child's CPU time. Returns the monotonic
// time of the exit, or 0 on timeout.
int64_t waitExitPrecise(pid_t pid, const Deadline& deadline, double limitS, int* status, double* cpu = nullptr)
{
    if (pid <= 0)
        return 0; // never wait4(-1): that would reap any child, the broker included
    const Deadline own(limitS);
    for (;;) {
        rusage u{};
        // With WNOHANG the call returns 0 while the child runs, its PID once it has been reaped,
        // and -1 if there is no such child. After a non-zero return from this function the PID is
        // used up: callers set theirs to -1 so that nothing signals a process that later gets the
        // same number.
        const pid_t done = wait4(pid, status, WNOHANG, &u);
        if (done == pid && cpu != nullptr)
            *cpu = cpuSecondsOf(u);
        if (done == pid)
            return nowNs();
        if (done < 0)
            return 0;
        if (deadline.passed() || own.passed())
            return 0;
        sleepUs(100);
    }
}

void killChild(pid_t pid)
{
    // kill() with 0 would signal this process's own group, and with -1 every process it may
    // signal, so a child that was not started or is already collected must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    brokertest::waitForExit(pid, std::chrono::seconds(5));
}

// ---------------------------------------------------------------- broker --

// A mosquitto for the benchmark. By default it logs nothing per message
// (start-up, connections, subscriptions): the test-support broker logs every
// PUBLISH twice, which at these rates slows the broker itself. Per-client queues
// are unbounded, so a subscriber that falls behind loses nothing and the
// benchmark measures its rate rather than the broker's drop policy.
class BenchBroker {
public:
    // Two kinds of broker behind one interface: support_ is set when the test-support broker is in
    // use, otherwise dir_, port_ and pid_ describe a mosquitto started here. The accessors choose
    // by testing support_.
    explicit BenchBroker(bool supportBroker) : useSupport_(supportBroker) {}
    ~BenchBroker() { stop(); }
    BenchBroker(const BenchBroker&) = delete;
    BenchBroker& operator=(const BenchBroker&) = delete;

    bool start(std::string& error)
    {
        if (useSupport_)
            return startSupport(error);
        // Between choosing a free port and mosquitto binding it, another process can take it. Each
        // attempt therefore uses a new port and a new directory, and `error` keeps the text of the
        // last failure.
        for (int attempt = 0; attempt < 3; ++attempt)
            if (startQuiet(error))
                return true;
        return false;
    }

    // May be called more than once: the first call clears support_ or pid_, so the one from the
    // destructor finds nothing to do. Mosquitto first gets SIGTERM and five seconds to end, then
    // SIGKILL.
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
    // Needs a broker that start() has set up, because without support_ the path comes from dir_,
    // which is empty before startQuiet() runs.
    std::string logPath() const { return (support_ ? support_->dir() : dir_->path()) + "/mosquitto.log"; }
    std::streamoff logSize() const { return fileSize(logPath()); }

    // True once the broker has logged the subscription "<id> <qos> <topic>"
    // after byte `from` of its log.
    bool subscribed(const std::string& clientId, int qos, const std::string& topic, std::streamoff from) const
    {
        // The spaces around the id and the newline after the topic make this a match of whole
        // words: "bench-ref-sub-1" does not match the entry of "bench-ref-sub-11", nor a topic the
        // entry of a longer topic that starts with it.
        const std::string line = " " + clientId + " " + std::to_string(qos) + " " + topic + "\n";
        return readFrom(logPath(), from).find(line) != std::string::npos;
    }

private:
    bool startSupport(std::string& error)
    {
        brokertest::BrokerOptions options;
        // In mosquitto's configuration 0 removes the limit on queued messages, the same setting
        // that writeConfig() gives the quiet broker, so both kinds treat a slow subscriber alike.
        options.extraConfig = {"max_queued_messages 0"};
        // The constructor reports a failed start by throwing. The exception becomes an error text
        // here, so start() has one way of failing for both kinds of broker.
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
        // dir_ and port_ must be set before this runs. The "subscribe" log type has to stay, since
        // subscribed() searches for those entries. When mosquitto is started as root it switches
        // to the user named in the file; naming root lets it go on writing to the temporary
        // directory.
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
        pid_ = brokertest::spawnProcess({"mosquitto", "-c", dir_->file("mosquitto.conf")}, dir_->file("output.txt"));
        if (pid_ < 0) {
            error = "cannot start mosquitto";
            return false;
        }
        const Deadline deadline(10);
        // Both signs are required. An open port alone could belong to another process, while the
        // log entry comes from this broker, whose log file is in a directory made for this
        // attempt.
        const bool up = pollUntil(
            [&] {
                return brokertest::readTextFile(logPath()).find(" running") != std::string::npos &&
                       brokertest::tcpPortAccepts(port_);
            },
            deadline, 10, 5000);
        if (up)
            return true;
        // Both texts are included because mosquitto can fail before it has opened its log file;
        // such a message is then in the captured output.
        error = "mosquitto did not listen: " + brokertest::readTextFile(logPath()) +
                brokertest::readTextFile(dir_->file("output.txt"));
        // The child has to be ended here: the next attempt overwrites pid_, and stop() would then
        // no longer reach this process.
        killChild(pid_);
        pid_ = -1;
        return false;
    }

    bool useSupport_;
    std::unique_ptr<brokertest::MosquittoBroker> support_;
    // Holds the configuration, log and captured output of the quiet broker; replaced on each start
    // attempt and left empty with the support broker.
    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// -------------------------------------------------------------- payloads --

// Exact in binary and in "%.4f", so the decoded value can be compared with ==.
double inboundValue(long i, int j) { return 1000000.0 + 50.0 * static_cast<double>(i) + j + (j % 16) / 16.0; }

// The path under which a tag finds field j in the payload that inboundPayload() builds: "f07" for
// j = 7 in the flat layout, "dev1.rpm" for j = 15 in the nested one. The two functions must agree,
// or tags would stay without values.
std::string inboundPath(bool nested, int j)
{
    char buf[32];
    if (nested)
        std::snprintf(buf, sizeof buf, "dev%d.%s", j / kFieldsPerDevice, kDeviceFields[j % kFieldsPerDevice]);
    else
        std::snprintf(buf, sizeof buf, "f%02d", j);
    return buf;
}

// `fmt` goes straight to snprintf with one double, so it must hold exactly one floating-point
// conversion and give less than 64 characters.
void appendMember(std::string& p, const char* key, double v, const char* fmt)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%s\":", key);
    p += buf;
    std::snprintf(buf, sizeof buf, fmt, v);
    p += buf;
}

// inboundValue(i, j) as "%.4f" writes it, without the cost of printf: a
// hundred thousand payloads are built before every run.
void appendInboundValue(std::string& p, long i, int j)
{
    // The fraction of a value is (j % 16) / 16, so sixteen ready-made texts cover every case. For
    // i = 2 and j = 17 the whole part is 1000000 + 100 + 17 and the fraction is entry 1, which
    // gives "1000117.0625", the same number inboundValue() computes.
    static const char* const sixteenths[16] = {".0000", ".0625", ".1250", ".1875", ".2500", ".3125", ".3750", ".4375",
                                               ".5000", ".5625", ".6250", ".6875", ".7500", ".8125", ".8750", ".9375"};
    p += std::to_string(1000000L + 50L * i + j);
    p += sixteenths[j % 16];
}

// About 1 KB: a device name and a sequence number, then 50 numbers, flat
// ("f00".."f49") or as five devices of ten ("dev0":{"temp":..,..}).
std::string inboundPayload(bool nested, long i)
{
    std::string p;
    // Room for a whole payload at once, so that the many small appends below do not make the
    // string grow step by step.
    p.reserve(1280);
    p += nested ? "{\"device\":\"bench-nested\",\"seq\":" : "{\"device\":\"bench-flat\",\"seq\":";
    p += std::to_string(i);
    for (int j = 0; j < kFields; ++j) {
        // Every tenth field of the nested layout starts a device. At j = 0 there is nothing to
        // close, so the text is ,"dev0":{ and at j = 10 it is },"dev1":{ instead. Any other field
        // needs just a comma, also in the flat layout, where "seq" comes first.
        if (nested && j % kFieldsPerDevice == 0)
            p += (j ? "},\"dev" : ",\"dev") + std::to_string(j / kFieldsPerDevice) + "\":{";
        else
            p += ",";
        p += '"';
        p += nested ? kDeviceFields[j % kFieldsPerDevice] : inboundPath(false, j);
        p += "\":";
        appendInboundValue(p, i, j);
    }
    // The nested layout still has its last device open here, so it needs two closing braces.
    p += nested ? "}}" : "}";
    return p;
}

// Outbound: write k sets tag k % 50; every value has six significant digits
// at most, so "%.6g" writes it exactly.
double outboundInit(int j) { return 1000.5 + j; }
// Write 8003 gives 2000 + 3 + 0.75 = 2003.75, and the largest value is 9999.75, which uses all six
// digits. Writes k and k + 50 go to the same tag and differ in their whole part, so each write
// changes the value its tag holds.
double outboundWrite(long k) { return 2000.0 + static_cast<double>(k % 8000) + 0.25 * static_cast<double>(k % 4); }

// Each message carries all fifty fields, not just the changed one. `state` must have kFields
// entries. The key order, the missing spaces and "%.6g" matter, because outboundPayloadsAgree()
// compares this text with the driver's byte for byte.
std::string outboundPayload(const std::vector<double>& state)
{
    std::string p = "{";
    char key[8];
    for (int j = 0; j < kFields; ++j) {
        std::snprintf(key, sizeof key, "f%02d", j);
        if (j)
            p += ",";
        appendMember(p, key, state[static_cast<size_t>(j)], "%.6g");
    }
    return p + "}";
}

// The payloads the driver sends for writes 0..n-1 from the initial values.
std::vector<std::string> outboundPayloads(long n)
{
    std::vector<double> state(kFields);
    for (int j = 0; j < kFields; ++j)
        state[static_cast<size_t>(j)] = outboundInit(j);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (long k = 0; k < n; ++k) {
        // State carries over from write to write. Payload 0 has f00 = 2000 and initial values
        // elsewhere, payload 1 adds the new f01, and write 50 comes back to f00 with 2050.5.
        state[static_cast<size_t>(k % kFields)] = outboundWrite(k);
        out.push_back(outboundPayload(state));
    }
    return out;
}

// ------------------------------------------------------------- options --

struct Options {
    std::string mode;
    long count = 100000;
    std::vector<int> qos{0, 1};
    std::vector<std::string> layouts{"flat", "nested"};
    int reps = 3;
    // Budget of one configuration, that is one layout at one QoS or one whole idle or memory run.
    // With the default lists the inbound mode has four configurations, each with its own limit.
    double timeLimit = 60;
    // If this is empty, redirectDriverLog() fills in a name, so code after that call can rely on
    // it.
    std::string driverLog;
    int idleSeconds = 10;
    int sessions = 200;
    int tagsPerSession = 25;
    long values = 1000000;
    bool supportBroker = false;
    int window = 0; // publisher: most sends awaiting completion; 0 = no bound
    std::string client = "raw"; // inbound publisher: "raw" socket writer or "paho"
    // publish helper
    std::string uri, topic, kind = "flat", clientId = "bench-pub";
};

// Splits at commas and drops empty items, so "0,,1" gives two entries and an empty string gives
// none.
std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

void usage()
{
    std::puts(
        "usage: bench_e2e MODE [options]\n"
        "  MODE: inbound | outbound | idle | memory | publish (helper)\n"
        "  --count N          messages or writes per run (100000)\n"
        "  --qos LIST         0,1 (both)\n"
        "  --layout LIST      flat,nested (inbound; both)\n"
        "  --reps N           alternating reference/driver runs (3)\n"
        "  --time-limit S     bound of each configuration in seconds (60)\n"
        "  --driver-log PATH  where the driver's log goes (a temp file)\n"
        "  --idle-seconds S   idle measurement window (10)\n"
        "  --sessions N --tags-per-session N   idle/memory load (200, 25)\n"
        "  --values N         values queued in the memory mode (1000000)\n"
        "  --support-broker   use the test-support broker (logs every message)\n"
        "  --window N         publisher: most sends awaiting completion (0: none)\n"
        "  --publisher raw|paho  inbound stream: packets written straight to a socket (raw),\n"
        "                     or the asynchronous Paho client\n"
        "  publish: --uri U --topic T --qos Q --count N --kind flat|nested|outbound\n"
        "           --client-id ID --publisher raw|paho");
}

// Reads the mode and then option and value pairs. An unknown option or a missing value makes it
// return false, and main() prints the usage text. The mode name itself is checked later, in
// main().
bool parseOptions(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return false;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // The one option without a value, so it has to be handled before the code below takes the
        // next argument as one.
        if (a == "--support-broker") {
            o.supportBroker = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string v = argv[++i];
        if (a == "--count") o.count = std::atol(v.c_str());
        else if (a == "--qos") {
            // A list on the command line replaces the default list instead of adding to it.
            o.qos.clear();
            for (const std::string& q : splitList(v))
                o.qos.push_back(std::atoi(q.c_str()));
        } else if (a == "--layout") o.layouts = splitList(v);
        else if (a == "--reps") o.reps = std::max(1, std::atoi(v.c_str()));
        else if (a == "--time-limit") o.timeLimit = std::atof(v.c_str());
        else if (a == "--driver-log") o.driverLog = v;
        else if (a == "--idle-seconds") o.idleSeconds = std::atoi(v.c_str());
        else if (a == "--sessions") o.sessions = std::atoi(v.c_str());
        else if (a == "--tags-per-session") o.tagsPerSession = std::atoi(v.c_str());
        else if (a == "--values") o.values = std::atol(v.c_str());
        else if (a == "--window") o.window = std::atoi(v.c_str());
        else if (a == "--uri") o.uri = v;
        else if (a == "--topic") o.topic = v;
        else if (a == "--kind") o.kind = v;
        else if (a == "--client-id") o.clientId = v;
        else if (a == "--publisher") o.client = v;
        else return false;
    }
    // The publisher code reads qos.front(), so an empty list must not get past this point. The
    // count is a divisor in the per-message figures, and atol turns text that is no number into 0,
    // which is refused here as well.
    return o.count > 0 && !o.qos.empty();
}

// ------------------------------------------------------ publish (helper) --

// Written on the client library's threads, read by the sending thread.
struct SendTally {
    std::atomic<long> completed{0};
    std::atomic<long> failed{0};
    std::atomic<int> firstFailure{0};
    // Time of the completion that reached the target. It stays 0 when a send failed, because the
    // count of completed sends then falls short.
    std::atomic<int64_t> lastNs{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> connectFailed{false};
    // A plain long is enough: it is written before the client connects, so no callback can be
    // running yet.
    long target = 0;
};

void onSent(void* context, MQTTAsync_successData* /*response*/)
{
    auto* t = static_cast<SendTally*>(context);
    // fetch_add returns the count before the addition, so exactly one callback sees the target
    // reached, even if several run at once. With a target of 3 that is the one that gets 2 back.
    if (t->completed.fetch_add(1) + 1 == t->target)
        t->lastNs.store(nowNs());
}

void onSendFailed(void* context, MQTTAsync_failureData* response)
{
    auto* t = static_cast<SendTally*>(context);
    // Just the first failure records its code; later ones are often mere consequences of it. A
    // missing response is recorded as -1.
    if (t->failed.fetch_add(1) == 0)
        t->firstFailure.store(response ? response->code : -1);
}

void onPubConnected(void* context, MQTTAsync_successData* /*response*/)
{
    static_cast<SendTally*>(context)->connected.store(true);
}

void onPubConnectFailed(void* context, MQTTAsync_failureData* /*response*/)
{
    static_cast<SendTally*>(context)->connectFailed.store(true);
}

std::vector<std::string> helperPayloads(const Options& o)
{
    // Payloads are built in full before anything is sent, so the cost of formatting them stays out
    // of the measured time. Memory therefore grows with --count.
    if (o.kind == "outbound")
        return outboundPayloads(o.count);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(o.count));
    for (long i = 0; i < o.count; ++i)
        out.push_back(inboundPayload(o.kind == "nested", i));
    return out;
}

bool connectPublisher(MQTTAsync client, SendTally& tally)
{
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 60;
    conn.cleansession = 1;
    conn.onSuccess = onPubConnected;
    conn.onFailure = onPubConnectFailed;
    conn.context = &tally;
    // Success here means that the request was taken, not that the broker answered. The answer
    // arrives through the two callbacks, which set flags in `tally`; the wait below ends on either
    // flag and then tells them apart.
    if (MQTTAsync_connect(client, &conn) != MQTTASYNC_SUCCESS)
        return false;
    const Deadline deadline(10);
    return pollUntil([&] { return tally.connected.load() || tally.connectFailed.load(); }, deadline, 10) &&
           tally.connected.load();
}

struct SendOutcome {
    // Times on the machine-wide clock: just before the first send, and after the last payload was
    // handed over. acceptedNs remains 0 and ok false when sending stopped early.
    int64_t firstNs = 0;
    int64_t acceptedNs = 0;
    long refused = 0;
    bool ok = false;
};

// Sends every payload as fast as the library accepts them; a refused send
// (its queue or in-flight window is full) is retried after a short pause.
SendOutcome sendAll(MQTTAsync client, const Options& o, const std::vector<std::string>& payloads, SendTally& tally,
                    const Deadline& deadline)
{
    SendOutcome out;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = onSent;
    opts.onFailure = onSendFailed;
    opts.context = &tally;
    const int qos = o.qos.front();
    out.firstNs = nowNs();
    // The header has no increment: i moves on when the library has accepted a payload. A refused
    // payload is offered again, so the order of the stream is kept and nothing is skipped.
    for (size_t i = 0; i < payloads.size();) {
        if (o.window > 0 && static_cast<long>(i) - tally.completed.load() >= o.window) {
            sleepUs(5);
            continue;
        }
        const std::string& p = payloads[i];
        const int rc = MQTTAsync_send(client, o.topic.c_str(), static_cast<int>(p.size()), p.data(), qos, 0, &opts);
        if (rc == MQTTASYNC_SUCCESS) {
            ++i;
            continue;
        }
        ++out.refused;
        if (deadline.passed())
            return out;
        sleepUs(20);
    }
    out.acceptedNs = nowNs();
    out.ok = true;
    return out;
}

void printPublisherLine(bool ok, size_t sent, long refused, long failed, int64_t firstNs, int64_t acceptedNs,
                        int64_t doneNs, int failureRc)
{
    // The parent process reads this line from a file with parsePublisher(). fieldOf() looks for a
    // space, the key and "=", so names and separators here must change together with that code.
    std::printf("PUBLISHER ok=%d sent=%zu refused=%ld failed=%ld first_ns=%" PRId64 " accepted_ns=%" PRId64
                " done_ns=%" PRId64 " failure_rc=%d\n",
                ok ? 1 : 0, sent, refused, failed, firstNs, acceptedNs, doneNs, failureRc);
}

int runPahoPublisher(const Options& o, const std::vector<std::string>& payloads, const Deadline& deadline)
{
    SendTally tally;
    // Set before connectPublisher() hands the tally to the library, whose threads compare against
    // it.
    tally.target = static_cast<long>(payloads.size());
    MQTTAsync client = nullptr;
    if (MQTTAsync_create(&client, o.uri.c_str(), o.clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTASYNC_SUCCESS ||
        !connectPublisher(client, tally)) {
        std::printf("PUBLISHER error=connect\n");
        return 2;
    }
    const SendOutcome sent = sendAll(client, o, payloads, tally, deadline);
    // Failed sends count towards the end of the wait as well. Otherwise one failure would keep the
    // total below the target and the wait would last until the time limit.
    const bool done = sent.ok && pollUntil([&] { return tally.completed.load() + tally.failed.load() >= tally.target; },
                                           deadline, o.timeLimit, 100);
    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    disc.timeout = 1000;
    MQTTAsync_disconnect(client, &disc);
    // Disconnecting is asynchronous; the pause gives the library a moment to send the packet
    // before the client is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MQTTAsync_destroy(&client);
    printPublisherLine(done && tally.failed.load() == 0, payloads.size(), sent.refused, tally.failed.load(),
                       sent.firstNs, sent.acceptedNs, tally.lastNs.load(), tally.firstFailure.load());
    return done ? 0 : 2;
}

// ------------------------------------------------- raw socket publisher --
//
// MQTT 3.1.1 packets written straight to a socket in 64 KB batches: nothing
// between the payloads and the broker but the kernel, so the stream is as
// fast as the broker reads it.

int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // The socket is switched to non-blocking after the connection stands, so connect() itself can
    // stay a simple blocking call. From here on writeAll() and readExact() wait in poll() and can
    // look at the deadline in between.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, const char* data, size_t n, const Deadline& deadline)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a connection closed by the broker into an error code. The publisher
        // mode leaves main() before SIGPIPE is ignored there, so a plain write could end the
        // process without a report.
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w > 0) {
            // The kernel may take just a part of the data. The pointer and the remaining length
            // move on by that part and the loop sends the rest.
            data += w, n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (deadline.passed())
            return false;
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 100 ms for room in the socket, so that the deadline is looked at again
        // about ten times a second while the broker is not reading.
        poll(&p, 1, 100);
    }
    return true;
}

bool readExact(int fd, char* buf, size_t n, const Deadline& deadline)
{
    while (n > 0) {
        const ssize_t r = recv(fd, buf, n, 0);
        if (r > 0) {
            buf += r, n -= static_cast<size_t>(r);
            continue;
        }
        // A result of 0 means that the peer closed the connection, so the missing bytes can no
        // longer arrive. The error code has a meaning only for a negative result, which is why 0
        // is tested first.
        if (r == 0 || (errno != EAGAIN && errno != EINTR) || deadline.passed())
            return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    return true;
}

bool rawHandshake(int fd, const std::string& clientId, const Deadline& deadline)
{
    using namespace brokertest::mqttwire;
    // Body of an MQTT 3.1.1 CONNECT: protocol name, level 4, flags with just the clean-session
    // bit, a keep-alive of 60 seconds and the client id. The clean session keeps anything left
    // over from an earlier run out of this one.
    const std::string body = lengthPrefixed("MQTT") + "\x04\x02" + uint16(60) + lengthPrefixed(clientId);
    const std::string connect = frame(brokertest::kConnect << 4, body);
    char connack[4];
    // A CONNACK is four bytes: type, length, flags and return code, where 0 means accepted.
    // Exactly four are read, so the stream stands at the first PUBACK when AckCounter takes over.
    return writeAll(fd, connect.data(), connect.size(), deadline) && readExact(fd, connack, 4, deadline) &&
           connack[0] == 0x20 && connack[3] == 0;
}

// Counts the broker's PUBACKs on a thread of its own.
class AckCounter {
public:
    // The thread starts in the constructor's body, after the other members have their initial
    // values, because run() uses them at once. The descriptor is borrowed and must stay open until
    // the destructor has returned.
    AckCounter(int fd, long target) : fd_(fd), target_(target) { thread_ = std::thread([this] { run(); }); }
    ~AckCounter()
    {
        // run() sees the flag after its current poll, which lasts 50 ms at most, so the join is
        // short. A std::thread destroyed without a join would end the program.
        stop_.store(true);
        thread_.join();
    }
    AckCounter(const AckCounter&) = delete;
    AckCounter& operator=(const AckCounter&) = delete;

    long acked() const { return acked_.load(); }
    int64_t lastNs() const { return lastNs_.load(); }

private:
    // Every packet the broker sends a publisher at QoS 1 is a 4-byte PUBACK.
    void run()
    {
        char buf[4096];
        size_t carry = 0;
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t r = recv(fd_, buf + carry, sizeof buf - carry, 0);
            if (r <= 0)
                return;
            // A read can end in the middle of a packet, so the remainder is carried over. With 2
            // bytes carried and 9 read there are 11: two whole packets, and 3 bytes moved to the
            // front. At most 3 bytes are ever carried, so the buffer has room for the next read.
            const size_t have = carry + static_cast<size_t>(r);
            const long whole = static_cast<long>(have / 4);
            carry = have % 4;
            std::memmove(buf, buf + whole * 4, carry);
            // The time is taken at the read that brings the total to the target, and once: the
            // test for 0 keeps later reads from moving it.
            if (acked_.fetch_add(whole) + whole >= target_ && lastNs_.load() == 0)
                lastNs_.store(nowNs());
        }
    }

    int fd_;
    long target_;
    std::atomic<bool> stop_{false}; // set by the owner, read by the thread
    std::atomic<long> acked_{0};    // written by the thread, read by the owner
    std::atomic<int64_t> lastNs_{0};
    std::thread thread_;
};

// Takes the payloads by value and replaces each one by its finished packet, so two full sets are
// not held in memory. Framing happens before the clock of the send loop starts.
std::vector<std::string> rawPackets(const Options& o, std::vector<std::string> payloads)
{
    const int qos = o.qos.front();
    // Identifier 0 is not allowed in MQTT, hence the + 1: message 0 gets 1, message 65534 gets
    // 65535, and message 65535 starts again at 1.
    for (size_t i = 0; i < payloads.size(); ++i)
        payloads[i] = brokertest::mqttwire::publish(qos, static_cast<uint16_t>(i % 65535 + 1), false, o.topic,
                                                    payloads[i]);
    return payloads;
}

// Packet identifiers repeat every 65535 messages, so at QoS 1 at most half
// of that awaits its PUBACK.
SendOutcome rawSendAll(int fd, const Options& o, const std::vector<std::string>& packets, const AckCounter* acks,
                       const Deadline& deadline)
{
    SendOutcome out;
    // Without a counter (QoS 0) there are no acknowledgements and no window. Otherwise --window
    // applies up to 32767, and its default of 0 also means 32767: a window of 50000 becomes 32767,
    // one of 100 stays 100.
    const long window = acks == nullptr ? 0 : (o.window > 0 ? std::min(o.window, 32767) : 32767);
    std::string batch;
    batch.reserve(1 << 17);
    out.firstNs = nowNs();
    for (size_t i = 0; i < packets.size(); ++i) {
        while (window > 0 && static_cast<long>(i) - acks->acked() >= window && !deadline.passed())
            sleepUs(5);
        batch += packets[i];
        // Packets are collected until the batch holds at least 64 KB, which saves a system call
        // for each message. The second test makes the last packet flush whatever has gathered,
        // however small.
        if (batch.size() < (1 << 16) && i + 1 < packets.size())
            continue;
        if (!writeAll(fd, batch.data(), batch.size(), deadline))
            return out;
        batch.clear();
    }
    // The last batch is now in the kernel's hands; the broker may still have some of it to read.
    // At QoS 0 this is also the time reported as the end of publishing.
    out.acceptedNs = nowNs();
    out.ok = true;
    return out;
}

int runRawPublisher(const Options& o, std::vector<std::string> payloads, const Deadline& deadline)
{
    const int port = std::atoi(o.uri.c_str() + o.uri.rfind(':') + 1);
    const std::vector<std::string> packets = rawPackets(o, std::move(payloads));
    const int fd = connectLoopback(port);
    if (fd < 0 || !rawHandshake(fd, o.clientId, deadline)) {
        std::printf("PUBLISHER error=connect\n");
        return 2;
    }
    const long n = static_cast<long>(packets.size());
    // Created after the handshake, as the counter would otherwise take the broker's CONNACK, also
    // four bytes long, for a PUBACK.
    std::unique_ptr<AckCounter> acks = o.qos.front() > 0 ? std::make_unique<AckCounter>(fd, n) : nullptr;
    const SendOutcome sent = rawSendAll(fd, o, packets, acks.get(), deadline);
    bool done = sent.ok;
    // Without acknowledgements the end of sending is the best end time available; at QoS 1 it is
    // replaced below by the time of the last PUBACK.
    int64_t doneNs = sent.acceptedNs;
    if (acks) {
        done = done && pollUntil([&] { return acks->acked() >= n; }, deadline, o.timeLimit, 100);
        doneNs = acks->lastNs();
    }
    // An MQTT DISCONNECT packet: type byte and a length of 0. It tells the broker that the client
    // is leaving on purpose.
    const char disconnect[2] = {static_cast<char>(0xE0), 0};
    writeAll(fd, disconnect, 2, deadline);
    // Ends the sending direction after the data already queued, while the counter's thread may
    // still be reading.
    shutdown(fd, SHUT_WR);
    // The counter goes before the descriptor is closed, because its thread polls and reads that
    // descriptor until it has been joined.
    acks.reset();
    close(fd);
    printPublisherLine(done, packets.size(), 0, 0, sent.firstNs, sent.acceptedNs, doneNs, 0);
    return done ? 0 : 2;
}

int runPublisher(const Options& o)
{
    // The limit starts before the payloads are built, so a large --count spends part of it on
    // preparation.
    const Deadline deadline(o.timeLimit);
    std::vector<std::string> payloads = helperPayloads(o);
    if (o.client == "paho")
        return runPahoPublisher(o, payloads, deadline);
    return runRawPublisher(o, std::move(payloads), deadline);
}

// What the publisher child reported.
struct PublisherReport {
    bool ok = false;
    long refused = 0;
    int64_t firstNs = 0;
    int64_t acceptedNs = 0;
    int64_t doneNs = 0;
    std::string text;
};

// Number after " key=" in the publisher's report, or 0 if the key is missing. The offset skips the
// space, the key and the equals sign: for "refused" that is 7 + 2 = 9 characters.
int64_t fieldOf(const std::string& text, const std::string& key)
{
    const size_t at = text.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

PublisherReport parsePublisher(const std::string& text)
{
    PublisherReport r;
    r.text = text;
    // A child that could not connect, or was killed before it printed, leaves no such text. The
    // report then has ok = false and zeros, and publisherRate() turns that into a rate of 0.
    r.ok = text.find("PUBLISHER ok=1") != std::string::npos;
    r.refused = static_cast<long>(fieldOf(text, "refused"));
    r.firstNs = fieldOf(text, "first_ns");
    r.acceptedNs = fieldOf(text, "accepted_ns");
    r.doneNs = fieldOf(text, "done_ns");
    return r;
}

// A publisher child: spawned, then collected with its report.
class Publisher {
public:
    Publisher(const Options& o, const BenchBroker& broker, const std::string& kind, int qos, const std::string& topic,
              const std::string& client)
        : dir_("bench-pub")
    {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.port());
        // The child is this same program in its publish mode. It gets at least five seconds even
        // if the parent's limit is smaller. The running number gives every publisher its own
        // client id; a broker would drop an older connection with the same id.
        pid_ = brokertest::spawnProcess({selfExe(), "publish", "--uri", uri, "--topic", topic, "--qos",
                                         std::to_string(qos), "--count", std::to_string(o.count), "--kind", kind,
                                         "--window", std::to_string(o.window), "--publisher", client, "--time-limit",
                                         std::to_string(std::max(5.0, o.timeLimit)), "--client-id",
                                         "bench-pub-" + std::to_string(++serial_)},
                                        dir_.file("out.txt"));
    }
    ~Publisher() { killChild(pid_); }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits for the child, or kills it when time is up, and reads its report in either case.
    // Clearing pid_ makes the destructor's killChild() do nothing, so the PID is not signalled
    // after it has been reaped.
    PublisherReport collect(const Deadline& deadline)
    {
        int status = 0;
        if (waitExitPrecise(pid_, deadline, deadline.secondsLeft() + 2, &status) == 0)
            killChild(pid_);
        pid_ = -1;
        return parsePublisher(brokertest::readTextFile(dir_.file("out.txt")));
    }

private:
    static inline int serial_ = 0;
    TempDir dir_;
    pid_t pid_ = -1;
};

// Rate over an interval in nanoseconds: 100000 messages in 500000000 ns give 200000 per second. An
// end time that was not recorded is 0 and lies before the start, so the rate becomes 0 instead of
// negative.
double perSecond(long n, int64_t fromNs, int64_t toNs)
{
    return toNs > fromNs ? static_cast<double>(n) * 1e9 / static_cast<double>(toNs - fromNs) : 0.0;
}

// A mosquitto_sub that exits after N messages, its output thrown away.
class CountingSubscriber {
public:
    // The log size is taken before the process is started, so ready() can neither miss this
    // subscriber's entry nor look at earlier ones. mosquitto_sub ends by itself after `n` messages
    // (-C), which is what marks the end of a run.
    CountingSubscriber(const BenchBroker& broker, const std::string& topic, long n, int qos)
        : id_("bench-ref-sub-" + std::to_string(++serial_)), topic_(topic), qos_(qos), logFrom_(broker.logSize())
    {
        pid_ = brokertest::spawnProcess({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                         topic, "-C", std::to_string(n), "-q", std::to_string(qos), "-i", id_},
                                        "/dev/null");
    }
    ~CountingSubscriber() { killChild(pid_); }
    CountingSubscriber(const CountingSubscriber&) = delete;
    CountingSubscriber& operator=(const CountingSubscriber&) = delete;

    bool ready(const BenchBroker& broker, const Deadline& deadline) const
    {
        // Has to hold before any publisher starts: the broker does not keep ordinary messages for
        // a client that subscribes later, and a single missed one would leave the subscriber
        // waiting until the deadline.
        return pid_ > 0 && pollUntil([&] { return broker.subscribed(id_, qos_, topic_, logFrom_); }, deadline, 10);
    }

    // Monotonic time at which it exited having received all, or 0.
    // CPU time the subscriber used, once it has exited.
    double cpuSeconds() const { return cpu_; }

    // The exit counts just when the status is 0; a subscriber that ended with an error returns 0
    // like one that was killed for being late. Either way pid_ is cleared because the child has
    // been collected, and cpu_ is filled when it ended by itself.
    int64_t waitDone(const Deadline& deadline)
    {
        int status = 0;
        const int64_t at = waitExitPrecise(pid_, deadline, deadline.secondsLeft(), &status, &cpu_);
        if (at == 0) {
            killChild(pid_);
            pid_ = -1;
            return 0;
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? at : 0;
    }

private:
    static inline int serial_ = 0;
    std::string id_;
    std::string topic_;
    int qos_;
    std::streamoff logFrom_;
    pid_t pid_ = -1;
    double cpu_ = 0;
};

// ---------------------------------------------------------------- driver --

// Standard error (the driver's log) goes to a file for the whole run.
void redirectDriverLog(std::string& path)
{
    // The chosen name goes back to the caller through the reference; main() prints it and later
    // counts warnings in that file. The process id keeps parallel runs apart.
    if (path.empty())
        path = "/tmp/bench_e2e-driver-" + std::to_string(getpid()) + ".log";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // Text still buffered belongs to the old destination, so it is written out before the
    // descriptor changes. If the file could not be opened, standard error stays as it was.
    std::fflush(stderr);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

// Counts occurrences that do not overlap, since the search goes on behind each match. The needle
// must not be empty, or the position would not advance.
size_t countInFile(const std::string& path, const std::string& needle)
{
    const std::string text = brokertest::readTextFile(path);
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

bool tagQueuesReady(int n)
{
    // The driver sets up its queues while this thread polls, so the count is read under the lock
    // that guards them; a shared lock is enough for reading.
    std::shared_lock<std::shared_mutex> lock(g_tagQueuesLock);
    return tagQueueCount() >= n;
}

std::string brokerXml(int port)
{
    return "<BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port) +
           "\" ReconnectInterval=\"1\"/></BrokerList>";
}

// The texts go into the XML as they are, without escaping, so names and paths must not contain
// quotes, "<" or "&".
std::string tagXml(const std::string& name, const std::string& session, const std::string& path, double init)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", init);
    return "<Tag Name=\"" + name + "\" Session=\"" + session + "\" JSONPath=\"" + path + "\" Init=\"" + buf + "\"/>";
}

// The driver in this process on one configuration file.
class DriverUnderTest {
public:
    DriverUnderTest() : dir_("bench-drvcfg") {}
    // The destructor's body runs before the members are destroyed, so the driver has been stopped
    // when its configuration directory goes.
    ~DriverUnderTest() { driver_.stop(); }
    DriverUnderTest(const DriverUnderTest&) = delete;
    DriverUnderTest& operator=(const DriverUnderTest&) = delete;

    bool start(const std::string& xml, int tags, const Deadline& deadline)
    {
        const std::string path = dir_.file("driver.xml");
        brokertest::writeTextFile(path, xml);
        driver_.start(path);
        // After start() the wait goes on until both the tag table and the queues cover the
        // expected number. Callers read and write tags by index right away, so returning earlier
        // would let them use entries that are not there yet.
        return pollUntil([&] { return tagCount() >= tags && tagQueuesReady(tags); }, deadline, 10);
    }

    // All sessions connected, and every SUB session's subscription seen by the broker.
    bool allConnected(const Deadline& deadline, double limitS)
    {
        return pollUntil(
            [&] {
                for (int i = 0; i < sessionCount(); ++i)
                    if (!g_sessions[i].connected.load() ||
                        (g_sessions[i].direction == "SUB" && g_sessions[i].subscribeCount.load() == 0))
                        return false;
                // With no sessions the loop above finds nothing to object to, so an empty table
                // has to be turned down explicitly.
                return sessionCount() > 0;
            },
            deadline, limitS, 10000);
    }

    void stop() { driver_.stop(); }
    MQTT_Driver& driver() { return driver_; }

private:
    TempDir dir_;
    MQTT_Driver driver_;
};

// --------------------------------------------------------------- inbound --

struct RunOutcome {
    bool ok = false;
    double rate = 0;      // subscriber side, messages per second
    double pubRate = 0;   // the publisher's own completion rate in the same run
    double cpuUsPerMsg = 0; // subscriber's CPU per message (driver: the whole process)
    double rcvBusy = 0;   // driver: share of the run the library's receive thread was on a CPU
    double brokerBusy = 0; // share of the run the broker was on a CPU
    std::string error;
};

// Share of an interval spent on a CPU: 0.5 s of CPU time in 2 s give 25. With several threads the
// result can exceed 100. An interval without a valid end gives 0.
double busyPercent(double cpuSeconds, int64_t fromNs, int64_t toNs)
{
    return toNs > fromNs ? 100.0 * cpuSeconds * 1e9 / static_cast<double>(toNs - fromNs) : 0.0;
}

double publisherRate(const PublisherReport& r, long n) { return r.ok ? perSecond(n, r.firstNs, r.doneNs) : 0.0; }

RunOutcome referenceInboundRun(const Options& o, const BenchBroker& broker, bool nested, int qos,
                               const Deadline& deadline)
{
    RunOutcome out;
    const std::string topic = "bench/in/ref";
    // The subscriber must be in place before the publisher starts. The run then lasts from the
    // publisher's first send to the subscriber's exit; the two times come from different processes
    // and can be subtracted because they share one clock.
    CountingSubscriber sub(broker, topic, o.count, qos);
    if (!sub.ready(broker, deadline)) {
        out.error = "mosquitto_sub did not subscribe";
        return out;
    }
    // Read after the subscription is confirmed and again as soon as the subscriber has exited, so
    // the broker's start-up and the subscriber's connection are not charged to the message stream.
    const double broker0 = childCpuSeconds(broker.pid());
    Publisher pub(o, broker, nested ? "nested" : "flat", qos, topic, o.client);
    const int64_t end = sub.waitDone(deadline);
    const double brokerCpu = childCpuSeconds(broker.pid()) - broker0;
    const PublisherReport report = pub.collect(deadline);
    out.pubRate = publisherRate(report, o.count);
    out.brokerBusy = busyPercent(brokerCpu, report.firstNs, end);
    if (end == 0 || !report.ok) {
        out.error = end == 0 ? "mosquitto_sub did not receive all" : "publisher failed: " + report.text;
        return out;
    }
    out.rate = perSecond(o.count, report.firstNs, end);
    out.cpuUsPerMsg = 1e6 * sub.cpuSeconds() / static_cast<double>(o.count);
    out.ok = true;
    return out;
}

// Empties the queues before a run. Reading a tag takes its entries out, so what faultyTags() finds
// afterwards comes from this run, even if an earlier one broke off halfway.
void drainAll(MQTT_Driver& driver, int tags)
{
    std::vector<ExternTagData> buf;
    for (int k = 0; k < tags; ++k)
        driver.readTagBuffer(k, buf);
}

// Every tag holds exactly the published sequence; returns the number of
// tags whose queue differs from it in count or in any value.
int faultyTags(MQTT_Driver& driver, long n)
{
    int faulty = 0;
    std::vector<ExternTagData> buf;
    for (int j = 0; j < kFields; ++j) {
        const int got = driver.readTagBuffer(j, buf);
        bool good = got == n;
        // The comparison runs only if the number of entries is right, which keeps the index within
        // the buffer, and stops at the first wrong one. Exact equality works because the published
        // values have no rounding error; a quality other than 0 also counts as a fault.
        for (long i = 0; good && i < n; ++i)
            good = buf[static_cast<size_t>(i)].value == inboundValue(i, j) && buf[static_cast<size_t>(i)].quality == 0;
        if (!good) {
            ++faulty;
            // One example is enough to see the kind of fault; a lost message would otherwise print
            // fifty similar lines.
            if (faulty == 1)
                note("tag %d: %d entries (expected %ld), last %.4f (expected %.4f)", j, got, n,
                     buf.empty() ? -1.0 : buf.back().value, inboundValue(n - 1, j));
        }
    }
    return faulty;
}

RunOutcome driverInboundRun(const Options& o, DriverUnderTest& drv, const BenchBroker& broker, bool nested, int qos,
                            const Deadline& deadline)
{
    RunOutcome out;
    drainAll(drv.driver(), kFields);
    // Index 0 is the session "in", because inboundXml() lists it first; the floor run uses index 1
    // for the same reason.
    MqttSessionInfo& s = g_sessions[0];
    // The counter goes on through all repetitions, so each run works with the difference from this
    // starting value.
    const uint64_t base = s.receiveCount.load();
    // The whole part of a value grows by 50 per message, more than the largest j, so no two
    // messages share it: message 0 ends at 1000049.0625 and message 1 starts at 1000050. Seeing
    // this value in the last tag means the last message was decoded.
    const double lastValue = inboundValue(o.count - 1, kFields - 1);
    // The polling thread's own CPU time is taken off here and again at the end, so the difference
    // is what the driver and the client library used.
    const double rcv0 = threadCpuSeconds("MQTTAsync_rcv"), cpu0 = processCpuSeconds() - threadCpuSeconds();
    const double broker0 = childCpuSeconds(broker.pid());
    Publisher pub(o, broker, nested ? "nested" : "flat", qos, "bench/in/drv", o.client);
    // Both conditions are needed. Every repetition sends the same values, so the last tag may
    // already show the final one from the run before; the count alone does not show that the last
    // message reached its tag.
    const bool all = pollUntil(
        [&] {
            return s.receiveCount.load() - base >= static_cast<uint64_t>(o.count) &&
                   loadTagValue(g_mqttTagArr[kFields - 1]) == lastValue;
        },
        deadline, deadline.secondsLeft(), 100);
    const int64_t end = nowNs();
    const double cpu = processCpuSeconds() - threadCpuSeconds() - cpu0;
    const double rcv = threadCpuSeconds("MQTTAsync_rcv") - rcv0;
    const double brokerCpu = childCpuSeconds(broker.pid()) - broker0;
    const PublisherReport report = pub.collect(deadline);
    out.pubRate = publisherRate(report, o.count);
    out.cpuUsPerMsg = 1e6 * cpu / static_cast<double>(o.count);
    out.rcvBusy = busyPercent(rcv, report.firstNs, end);
    out.brokerBusy = busyPercent(brokerCpu, report.firstNs, end);
    if (!all || !report.ok) {
        out.error = !all ? "driver received " + std::to_string(s.receiveCount.load() - base) + " of " +
                               std::to_string(o.count)
                         : "publisher failed: " + report.text;
        return out;
    }
    out.rate = perSecond(o.count, report.firstNs, end);
    // The values are checked after the clock has stopped, so this does not slow the measured rate.
    // A run that was fast but lost or changed a value fails and stays out of the series.
    const int faulty = faultyTags(drv.driver(), o.count);
    out.ok = faulty == 0;
    if (!out.ok)
        out.error = std::to_string(faulty) + " tags lost or changed values";
    return out;
}

// The same stream into the driver's session without tags: what the client
// library and the driver's message callback cost before any decoding, the
// floor under the driver's rate.
RunOutcome floorInboundRun(const Options& o, const BenchBroker& broker, bool nested, int qos, const Deadline& deadline)
{
    RunOutcome out;
    MqttSessionInfo& s = g_sessions[1];
    // No tag check follows in this run: the session has no tags, so the message count is the one
    // sign of completion.
    const uint64_t base = s.receiveCount.load();
    Publisher pub(o, broker, nested ? "nested" : "flat", qos, "bench/in/floor", o.client);
    const bool all = pollUntil([&] { return s.receiveCount.load() - base >= static_cast<uint64_t>(o.count); },
                               deadline, deadline.secondsLeft(), 100);
    const int64_t end = nowNs();
    const PublisherReport report = pub.collect(deadline);
    if (!all || !report.ok) {
        out.error = !all ? "floor session received " + std::to_string(s.receiveCount.load() - base) : report.text;
        return out;
    }
    out.rate = perSecond(o.count, report.firstNs, end);
    out.ok = true;
    return out;
}

// Publisher alone, nobody subscribed: the most the publisher can offer
// (on a shorter stream, to leave the time for the runs).
double publisherAloneRate(const Options& o, const BenchBroker& broker, bool nested, int qos, const Deadline& deadline)
{
    // A copy, so that the shorter count does not reach the other runs. The rate is computed from
    // that same shorter count.
    Options shorter = o;
    shorter.count = std::min(o.count, 30000L);
    Publisher pub(shorter, broker, nested ? "nested" : "flat", qos, "bench/in/nobody", o.client);
    return publisherRate(pub.collect(deadline), shorter.count);
}

// A pair of runs that would not end before the deadline is not started.
bool roomForPair(const Deadline& deadline, int64_t lastPairNs)
{
    // Needs 15 percent more time than the last pair took: after a pair of 10 s, more than 11.5 s
    // must be left. Before the first pair the duration is 0, so any time left is enough.
    return !deadline.passed() && deadline.secondsLeft() > 1.15 * static_cast<double>(lastPairNs) / 1e9;
}

std::string inboundXml(int port, bool nested, int qos)
{
    // The order of entries matters. g_sessions[0] is expected to be "in" and [1] to be "floor",
    // and tag j has to stand at index j for faultyTags(). Topics and client ids must match those
    // used in the runs and in the search of the broker's log.
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port) +
                      "<SessionList><Session Name=\"in\" Direction=\"SUB\" Broker=\"B\" Topic=\"bench/in/drv\" "
                      "ClientId=\"bench-drv-in\" PayloadType=\"JSON\" MaxQueueSize=\"0\" QoS=\"" +
                      std::to_string(qos) +
                      "\"/><Session Name=\"floor\" Direction=\"SUB\" Broker=\"B\" Topic=\"bench/in/floor\" "
                      "ClientId=\"bench-drv-floor\" PayloadType=\"JSON\" MaxQueueSize=\"0\" QoS=\"" +
                      std::to_string(qos) + "\"/></SessionList><Tags>";
    for (int j = 0; j < kFields; ++j)
        xml += tagXml("t" + std::to_string(j), "in", inboundPath(nested, j), 0);
    return xml + "</Tags></Options>";
}

// Apart from `floor`, the vectors grow together in add(), one entry per pair in which both runs
// succeeded, so equal positions belong to the same pair. The floor runs are recorded on their own
// and may differ in number.
struct Series {
    std::vector<double> floor; // driver session without tags
    std::vector<double> ref, drv, pubRef, pubDrv, refCpu, drvCpu, rcvBusy, brokerRef, brokerDrv;
    int failures = 0;

    void add(const RunOutcome& r, const RunOutcome& d)
    {
        ref.push_back(r.rate), drv.push_back(d.rate);
        pubRef.push_back(r.pubRate), pubDrv.push_back(d.pubRate);
        refCpu.push_back(r.cpuUsPerMsg), drvCpu.push_back(d.cpuUsPerMsg), rcvBusy.push_back(d.rcvBusy);
        brokerRef.push_back(r.brokerBusy), brokerDrv.push_back(d.brokerBusy);
    }
};

void printInbound(const std::string& tag, const Series& s, double pubAlone, double target, int payloadBytes,
                  long count)
{
    const double ref = median(s.ref), drv = median(s.drv);
    // A ratio of two medians, not the median of the pairs' ratios. Without a successful pair both
    // are 0, and the ratio is set to 0 instead of dividing by zero.
    const double ratio = ref > 0 ? drv / ref : 0;
    result(tag + ".count", static_cast<double>(count));
    result(tag + ".payload_bytes", payloadBytes);
    result(tag + ".runs", static_cast<double>(std::min(s.ref.size(), s.drv.size())));
    result(tag + ".ref_msgs_per_s", ref);
    result(tag + ".driver_msgs_per_s", drv);
    result(tag + ".ratio", ratio);
    result(tag + ".target_ratio", target);
    result(tag + ".meets_target", ratio >= target ? 1 : 0);
    result(tag + ".pub_alone_msgs_per_s", pubAlone);
    result(tag + ".pub_during_ref_msgs_per_s", median(s.pubRef));
    result(tag + ".pub_during_driver_msgs_per_s", median(s.pubDrv));
    result(tag + ".ref_cpu_us_per_msg", median(s.refCpu));
    result(tag + ".driver_cpu_us_per_msg", median(s.drvCpu));
    result(tag + ".driver_rcv_thread_busy_percent", median(s.rcvBusy));
    result(tag + ".broker_busy_during_ref_percent", median(s.brokerRef));
    result(tag + ".broker_busy_during_driver_percent", median(s.brokerDrv));
    result(tag + ".failed_runs", s.failures);
    if (!s.floor.empty()) {
        result(tag + ".floor_msgs_per_s", median(s.floor));
        result(tag + ".floor_ratio", ref > 0 ? median(s.floor) / ref : 0);
    }
    std::printf("\n| %-30s | %14s |\n|%s|%s|\n", tag.c_str(), "median", std::string(32, '-').c_str(),
                std::string(16, '-').c_str());
    std::printf("| %-30s | %14.0f |\n| %-30s | %14.0f |\n| %-30s | %14.3f |\n", "mosquitto_sub msg/s", ref,
                "driver decoded msg/s", drv, "ratio", ratio);
    std::printf("| %-30s | %14.2f |\n| %-30s | %14.0f |\n| %-30s | %14.0f |\n", "target", target,
                "publisher alone msg/s", pubAlone, "publisher during runs msg/s", median(s.pubDrv));
    std::printf("| %-30s | %14.1f |\n| %-30s | %14.1f |\n| %-30s | %14.0f |\n", "mosquitto_sub CPU us/msg",
                median(s.refCpu), "driver CPU us/msg", median(s.drvCpu), "receive thread busy %",
                median(s.rcvBusy));
    std::printf("| %-30s | %14.0f |\n| %-30s | %14.0f |\n\n", "broker busy % (reference)", median(s.brokerRef),
                "broker busy % (driver)", median(s.brokerDrv));
    // If the publisher alone reaches 100000 and the reference 92000, that is 92 percent: the
    // subscriber may be waiting for input, so the figure says little about its own speed. This and
    // the two remarks below help in reading the ratio and do not change the result.
    if (pubAlone > 0 && ref >= 0.9 * pubAlone)
        note("%s: the reference reaches %.0f%% of what the publisher sends alone: the publisher bounds it",
             tag.c_str(), 100.0 * ref / pubAlone);
    if (median(s.brokerRef) >= 85)
        note("%s: the broker was busy %.0f%% of the reference runs: the reference rate is the broker's ceiling",
             tag.c_str(), median(s.brokerRef));
    if (median(s.rcvBusy) >= 85)
        note("%s: the client library's receive thread, which decodes every message, was busy %.0f%% of the "
             "driver runs: the driver is bound by its per-message cost on that one thread",
             tag.c_str(), median(s.rcvBusy));
}

bool runInboundConfig(const Options& o, bool nested, int qos)
{
    // Prefix of all figures of this configuration, such as "inbound.nested.q1". A publisher other
    // than the raw one adds its name, so results of the two kinds cannot be mixed up.
    const std::string tag = std::string("inbound.") + (nested ? "nested" : "flat") + ".q" + std::to_string(qos) +
                            (o.client == "raw" ? "" : "." + o.client);
    const Deadline deadline(o.timeLimit);
    // Declared before the driver on purpose of order: locals are destroyed in reverse, so on an
    // early return the driver stops while its broker is still running.
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("%s: %s", tag.c_str(), error.c_str());
        return false;
    }
    DriverUnderTest drv;
    // Taken before the driver starts, so that the entries of its two subscriptions lie behind this
    // position.
    const std::streamoff logFrom = broker.logSize();
    // The driver's own state and the broker's log are both consulted. Publishing begins right
    // after this, and a subscription the broker has not processed yet would cost the first
    // messages.
    if (!drv.start(inboundXml(broker.port(), nested, qos), kFields, deadline) || !drv.allConnected(deadline, 20) ||
        !pollUntil([&] { return broker.subscribed("bench-drv-in", qos, "bench/in/drv", logFrom); }, deadline, 10) ||
        !pollUntil([&] { return broker.subscribed("bench-drv-floor", qos, "bench/in/floor", logFrom); }, deadline, 10)) {
        note("%s: the driver's session did not connect and subscribe", tag.c_str());
        return false;
    }
    const double pubAlone = publisherAloneRate(o, broker, nested, qos, deadline);
    Series s;
    int64_t pairNs = 0;
    for (int rep = 0; rep < o.reps && roomForPair(deadline, pairNs); ++rep) {
        // The order alternates, so that a broker that slows as it runs
        // favours neither side.
        const int64_t pairStart = nowNs();
        RunOutcome ref, dr;
        if (rep % 2 == 0)
            ref = referenceInboundRun(o, broker, nested, qos, deadline);
        dr = driverInboundRun(o, drv, broker, nested, qos, deadline);
        if (rep % 2 == 1)
            ref = referenceInboundRun(o, broker, nested, qos, deadline);
        for (const RunOutcome* r : {&ref, &dr})
            if (!r->ok) {
                ++s.failures;
                note("%s run %d: %s", tag.c_str(), rep + 1, r->error.c_str());
            }
        // Only complete pairs enter the series, so both medians rest on runs made under the same
        // conditions. A failed partner drops the good run too.
        if (ref.ok && dr.ok)
            s.add(ref, dr);
        const RunOutcome fl = floorInboundRun(o, broker, nested, qos, deadline);
        if (fl.ok)
            s.floor.push_back(fl.rate);
        else
            note("%s run %d: floor: %s", tag.c_str(), rep + 1, fl.error.c_str());
        note("%s run %d: reference %.0f msg/s, driver %.0f msg/s (publisher %.0f / %.0f msg/s)", tag.c_str(), rep + 1,
             ref.rate, dr.rate, ref.pubRate, dr.pubRate);
        // Covers the floor run as well, so roomForPair() reserves time for everything that one
        // repetition does.
        pairNs = nowNs() - pairStart;
    }
    drv.stop();
    if (static_cast<int>(s.drv.size()) < o.reps)
        note("%s: %zu of %d run pairs completed within the %.0f s bound", tag.c_str(), s.drv.size(), o.reps,
             o.timeLimit);
    // The size comes from the last message, whose sequence number has the most digits. The wanted
    // ratio is 0.9 at QoS 0 and 0.95 otherwise.
    printInbound(tag, s, pubAlone, qos == 0 ? 0.9 : 0.95, static_cast<int>(inboundPayload(nested, o.count - 1).size()),
                 o.count);
    // Success means that at least one pair finished and no run of a pair failed. Missing the
    // target ratio is reported as a figure but does not make the configuration fail.
    return !s.drv.empty() && s.failures == 0;
}

bool runInbound(const Options& o)
{
    bool ok = true;
    // The call stands before "&& ok", so the remaining configurations still run after one has
    // failed. Any layout name other than "nested" is treated as flat.
    for (const std::string& layout : o.layouts)
        for (int qos : o.qos)
            ok = runInboundConfig(o, layout == "nested", qos) && ok;
    return ok;
}

// -------------------------------------------------------------- outbound --

std::string outboundXml(int port, int qos)
{
    // The initial values come from outboundInit(), the same start that outboundPayloads() assumes.
    // The driver's payloads can match the reference's just because both begin from this state.
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port) +
                      "<SessionList><Session Name=\"out\" Direction=\"PUB\" Broker=\"B\" Topic=\"bench/out/drv\" "
                      "ClientId=\"bench-drv-out\" PublishMode=\"0\" QoS=\"" +
                      std::to_string(qos) + "\"/></SessionList><Tags>";
    for (int j = 0; j < kFields; ++j)
        xml += tagXml("t" + std::to_string(j), "out", inboundPath(false, j), outboundInit(j));
    return xml + "</Tags></Options>";
}

// One host write that the driver published; refused publishes are retried.
// Returns the number of refusals.
long publishedWrite(MQTT_Driver& driver, int index, double value, const Deadline& deadline)
{
    const MqttSessionInfo& s = g_sessions[0];
    long refused = 0;
    for (;;) {
        // The counter tells whether writeTag() led to a publish: if it has not moved, the write
        // was refused and is tried again after a short pause. At least one attempt is made even
        // after the deadline, and a return at the deadline may leave the value unpublished, so
        // callers compare the counter themselves.
        const uint64_t before = s.publishCount.load();
        ExternTagData d{value, 0, 0};
        driver.writeTag(index, &d);
        if (s.publishCount.load() != before || deadline.passed())
            return refused;
        ++refused;
        sleepUs(20);
    }
}

// Sets every tag back to its initial value (publishing to nobody yet).
void resetOutboundTags(MQTT_Driver& driver, const Deadline& deadline)
{
    for (int j = 0; j < kFields; ++j)
        publishedWrite(driver, j, outboundInit(j), deadline);
    // Lets these messages pass through the broker before anyone subscribes. A counting subscriber
    // cannot tell them from the run's own and would end too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The driver's first payloads equal the reference's, byte for byte.
bool outboundPayloadsAgree(MQTT_Driver& driver, const BenchBroker& broker, int qos, const Deadline& deadline)
{
    // Starts from the initial values, as the expected payloads do. The observer subscribes after
    // the reset, so the first message it gets should be the one for write 0.
    resetOutboundTags(driver, deadline);
    brokertest::TestClient observer;
    if (!observer.connect("tcp://127.0.0.1:" + std::to_string(broker.port()), "bench-observer") ||
        !observer.subscribe("bench/out/drv", qos))
        return false;
    const std::vector<std::string> expected = outboundPayloads(3);
    for (long k = 0; k < 3; ++k)
        publishedWrite(driver, static_cast<int>(k % kFields), outboundWrite(k), deadline);
    const auto got = observer.waitForMessages(3, std::chrono::seconds(5));
    observer.disconnect();
    bool same = got.size() == 3;
    // The length is tested first, so the comparison does not reach past the received messages.
    for (size_t i = 0; same && i < 3; ++i)
        same = got[i].payload == expected[i];
    if (!same)
        note("outbound payload differs: driver '%s' reference '%s'", got.empty() ? "" : got[0].payload.c_str(),
             expected[0].c_str());
    return same;
}

struct OutboundOutcome {
    bool ok = false;
    double accepted = 0;  // sends the client library accepted, per second
    double delivered = 0; // messages the subscriber received, per second
    double done = 0;      // sends completed (written, or acknowledged at QoS 1), per second (reference only)
    double hostCpuUsPerWrite = 0; // driver: CPU of the writing host thread per write
    long refused = 0;
    std::string error;
};

OutboundOutcome driverOutboundRun(const Options& o, MQTT_Driver& driver, const BenchBroker& broker, int qos,
                                  const Deadline& deadline)
{
    OutboundOutcome out;
    // The agreement check and earlier runs leave changed values behind; each run starts again from
    // the initial state.
    resetOutboundTags(driver, deadline);
    CountingSubscriber sub(broker, "bench/out/drv", o.count, qos);
    if (!sub.ready(broker, deadline)) {
        out.error = "mosquitto_sub did not subscribe";
        return out;
    }
    const uint64_t base = g_sessions[0].publishCount.load();
    const double hostCpu0 = threadCpuSeconds();
    const int64_t start = nowNs();
    // Goes through the tags in turn with the values of outboundWrite(), the same sequence from
    // which the reference's payloads were built.
    for (long k = 0; k < o.count && !deadline.passed(); ++k)
        out.refused += publishedWrite(driver, static_cast<int>(k % kFields), outboundWrite(k), deadline);
    const int64_t accepted = nowNs();
    // CPU time of this thread alone, which plays the host. Attempts that were refused are part of
    // it, while the library's own threads are not.
    out.hostCpuUsPerWrite = 1e6 * (threadCpuSeconds() - hostCpu0) / static_cast<double>(o.count);
    const int64_t delivered = sub.waitDone(deadline);
    // Two separate ways to fall short: the driver published fewer than asked, for instance at the
    // deadline, or the subscriber did not receive them all.
    if (g_sessions[0].publishCount.load() - base < static_cast<uint64_t>(o.count) || delivered == 0) {
        out.error = "driver published " + std::to_string(g_sessions[0].publishCount.load() - base) + ", subscriber " +
                    (delivered ? "done" : "short");
        return out;
    }
    out.accepted = perSecond(o.count, start, accepted);
    out.delivered = perSecond(o.count, start, delivered);
    out.ok = true;
    return out;
}

OutboundOutcome referenceOutboundRun(const Options& o, const BenchBroker& broker, int qos, const Deadline& deadline)
{
    OutboundOutcome out;
    CountingSubscriber sub(broker, "bench/out/ref", o.count, qos);
    if (!sub.ready(broker, deadline)) {
        out.error = "mosquitto_sub did not subscribe";
        return out;
    }
    // The reference uses the asynchronous Paho client whatever --publisher says; that option
    // concerns the inbound streams. It sends ready-made payloads, so what it leaves out is the
    // cost of building them.
    Publisher pub(o, broker, "outbound", qos, "bench/out/ref", "paho");
    const int64_t delivered = sub.waitDone(deadline);
    const PublisherReport r = pub.collect(deadline);
    if (!r.ok || delivered == 0) {
        out.error = !r.ok ? "publisher failed: " + r.text : "mosquitto_sub did not receive all";
        return out;
    }
    out.accepted = perSecond(o.count, r.firstNs, r.acceptedNs);
    out.delivered = perSecond(o.count, r.firstNs, delivered);
    out.done = perSecond(o.count, r.firstNs, r.doneNs);
    out.refused = r.refused;
    out.ok = true;
    return out;
}

struct OutboundSeries {
    // One entry per pair in which both runs succeeded. The refusal counters below are sums over
    // all runs, including failed ones.
    std::vector<double> refAcc, refDel, refDone, drvAcc, drvDel, hostCpu;
    long drvRefused = 0, refRefused = 0;
    int failures = 0;
};

void printOutbound(const std::string& tag, const OutboundSeries& s, int payloadBytes, long count)
{
    const double ra = median(s.refAcc), rd = median(s.refDel), da = median(s.drvAcc), dd = median(s.drvDel);
    // The ratio of delivered messages decides about the target. The accepted ratio is printed
    // beside it, since a sender can hand over messages faster than they reach the subscriber.
    const double ratio = rd > 0 ? dd / rd : 0, ratioAcc = ra > 0 ? da / ra : 0;
    result(tag + ".count", static_cast<double>(count));
    result(tag + ".payload_bytes", payloadBytes);
    result(tag + ".runs", static_cast<double>(s.drvDel.size()));
    result(tag + ".ref_accepted_per_s", ra);
    result(tag + ".ref_delivered_per_s", rd);
    result(tag + ".ref_completed_per_s", median(s.refDone));
    result(tag + ".driver_accepted_per_s", da);
    result(tag + ".driver_delivered_per_s", dd);
    result(tag + ".ratio", ratio);
    result(tag + ".ratio_accepted", ratioAcc);
    result(tag + ".target_ratio", 0.9);
    result(tag + ".meets_target", ratio >= 0.9 ? 1 : 0);
    result(tag + ".driver_host_cpu_us_per_write", median(s.hostCpu));
    result(tag + ".driver_refused_sends", static_cast<double>(s.drvRefused));
    result(tag + ".ref_refused_sends", static_cast<double>(s.refRefused));
    result(tag + ".failed_runs", s.failures);
    std::printf("\n| %-22s | %14s | %14s |\n|%s|%s|%s|\n", tag.c_str(), "accepted/s", "delivered/s",
                std::string(24, '-').c_str(), std::string(16, '-').c_str(), std::string(16, '-').c_str());
    std::printf("| %-22s | %14.0f | %14.0f |\n| %-22s | %14.0f | %14.0f |\n| %-22s | %14.3f | %14.3f |\n",
                "bare client", ra, rd, "driver writeTag", da, dd, "ratio (target 0.9)", ratioAcc, ratio);
    std::printf("| %-22s | %14.1f | %14s |\n\n", "host CPU us per write", median(s.hostCpu), "");
}

bool runOutboundConfig(const Options& o, int qos)
{
    const std::string tag = "outbound.q" + std::to_string(qos);
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("%s: %s", tag.c_str(), error.c_str());
        return false;
    }
    DriverUnderTest drv;
    if (!drv.start(outboundXml(broker.port(), qos), kFields, deadline) || !drv.allConnected(deadline, 20)) {
        note("%s: the driver's session did not connect", tag.c_str());
        return false;
    }
    // Rates can be compared only if both sides send the same bytes, so a difference ends the
    // configuration before any run.
    if (!outboundPayloadsAgree(drv.driver(), broker, qos, deadline))
        return false;
    OutboundSeries s;
    int64_t pairNs = 0;
    for (int rep = 0; rep < o.reps && roomForPair(deadline, pairNs); ++rep) {
        const int64_t pairStart = nowNs();
        OutboundOutcome ref, dr;
        if (rep % 2 == 0)
            ref = referenceOutboundRun(o, broker, qos, deadline);
        dr = driverOutboundRun(o, drv.driver(), broker, qos, deadline);
        if (rep % 2 == 1)
            ref = referenceOutboundRun(o, broker, qos, deadline);
        for (const OutboundOutcome* r : {&ref, &dr})
            if (!r->ok) {
                ++s.failures;
                note("%s run %d: %s", tag.c_str(), rep + 1, r->error.c_str());
            }
        if (ref.ok && dr.ok) {
            s.refAcc.push_back(ref.accepted), s.refDel.push_back(ref.delivered), s.refDone.push_back(ref.done);
            s.drvAcc.push_back(dr.accepted), s.drvDel.push_back(dr.delivered), s.hostCpu.push_back(dr.hostCpuUsPerWrite);
        }
        s.drvRefused += dr.refused, s.refRefused += ref.refused;
        note("%s run %d: bare client %.0f/%.0f, driver %.0f/%.0f (accepted/delivered per s)", tag.c_str(), rep + 1,
             ref.accepted, ref.delivered, dr.accepted, dr.delivered);
        pairNs = nowNs() - pairStart;
    }
    drv.stop();
    printOutbound(tag, s, static_cast<int>(outboundPayloads(1).front().size()), o.count);
    return !s.drvDel.empty() && s.failures == 0;
}

bool runOutbound(const Options& o)
{
    bool ok = true;
    for (int qos : o.qos)
        ok = runOutboundConfig(o, qos) && ok;
    return ok;
}

// ---------------------------------------------------- idle and memory load --

// Sessions of three kinds in turn: PUB on change (mode 1), PUB every hour
// (mode 2) and SUB; none of their values changes during the measurement.
std::string loadXml(int port, int sessions, int tagsPerSession)
{
    std::string xml = "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port) + "<SessionList>";
    for (int i = 0; i < sessions; ++i) {
        const std::string name = "s" + std::to_string(i);
        // With 200 sessions this gives 67 of kind 0, 67 of kind 1 and 66 subscribers.
        const int kind = i % 3;
        xml += "<Session Name=\"" + name + "\" Broker=\"B\" Topic=\"bench/load/" + name + "\" QoS=\"1\" " +
               (kind == 0   ? "Direction=\"PUB\" PublishMode=\"1\""
                : kind == 1 ? "Direction=\"PUB\" PublishMode=\"2\" PublishInterval=\"3600\""
                            : "Direction=\"SUB\"") +
               "/>";
    }
    xml += "</SessionList><Tags>";
    // Five values per device: tag 12 of a session gets the path "dev2.v2" and the initial value
    // 12. Tag names include the session's number, so they are unique across the configuration.
    for (int i = 0; i < sessions; ++i)
        for (int j = 0; j < tagsPerSession; ++j)
            xml += tagXml("s" + std::to_string(i) + "t" + std::to_string(j), "s" + std::to_string(i),
                          "dev" + std::to_string(j / 5) + ".v" + std::to_string(j % 5), j);
    return xml + "</Tags></Options>";
}

// Sums one counter over all sessions. The counter is chosen by a pointer to member, so the loop
// need not be written again for another one.
uint64_t totalCount(std::atomic<uint64_t> MqttSessionInfo::*field)
{
    uint64_t n = 0;
    for (int i = 0; i < sessionCount(); ++i)
        n += (g_sessions[i].*field).load();
    return n;
}

bool startLoad(const Options& o, DriverUnderTest& drv, const BenchBroker& broker, const Deadline& deadline,
               const std::string& tag)
{
    const int tags = o.sessions * o.tagsPerSession;
    if (!drv.start(loadXml(broker.port(), o.sessions, o.tagsPerSession), tags, deadline)) {
        note("%s: configuration not loaded", tag.c_str());
        return false;
    }
    if (!drv.allConnected(deadline, 40)) {
        // Counts connections for the message. It can equal the number of sessions, as
        // allConnected() also waits for the subscriptions.
        int up = 0;
        for (int i = 0; i < sessionCount(); ++i)
            up += g_sessions[i].connected.load() ? 1 : 0;
        note("%s: only %d of %d sessions connected", tag.c_str(), up, o.sessions);
        return false;
    }
    // Mode-2 sessions publish once right after connecting; let that pass.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
}

bool runIdle(const Options& o)
{
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("idle: %s", error.c_str());
        return false;
    }
    DriverUnderTest drv;
    if (!startLoad(o, drv, broker, deadline, "idle"))
        return false;
    // Counters and CPU times are read just before and just after the window, so start-up and
    // connecting are not part of the figures.
    const uint64_t pubBefore = totalCount(&MqttSessionInfo::publishCount);
    // Not const, because the loop below looks names up with operator[]. A thread name that first
    // appears during the window gets 0 as its starting value.
    std::map<std::string, double> byName0 = cpuByThreadName();
    const double cpu0 = processCpuSeconds(), brokerCpu0 = childCpuSeconds(broker.pid());
    const int64_t t0 = nowNs();
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    // The real length of the window is measured, since a sleep may last longer than asked.
    const double wall = static_cast<double>(nowNs() - t0) / 1e9;
    const double cpu = processCpuSeconds() - cpu0, brokerCpu = childCpuSeconds(broker.pid()) - brokerCpu0;
    const std::map<std::string, double> byName = cpuByThreadName();
    const uint64_t published = totalCount(&MqttSessionInfo::publishCount) - pubBefore;
    // Read before the driver stops, while its threads still exist.
    const int threads = threadCount();
    drv.stop();
    // Percent of one core: 0.15 s of CPU in a window of 10 s are 1.5, which is below the target of
    // 2. The value covers the whole process, including this sleeping thread.
    const double pct = 100.0 * cpu / wall;
    result("idle.sessions", o.sessions);
    result("idle.tags", o.sessions * o.tagsPerSession);
    result("idle.window_s", wall);
    result("idle.cpu_percent_one_core", pct);
    result("idle.target_cpu_percent", 2.0);
    result("idle.meets_target", pct < 2.0 ? 1 : 0);
    result("idle.broker_cpu_percent_one_core", 100.0 * brokerCpu / wall);
    result("idle.publishes_during_window", static_cast<double>(published));
    result("idle.process_threads", threads);
    for (const auto& [name, seconds] : byName) {
        const double share = 100.0 * (seconds - byName0[name]) / wall;
        result("idle.cpu_percent_threads_" + std::string(name == "bench_e2e" ? "session_and_main" : name), share);
    }
    std::printf("\n| idle: %d sessions, %d tags | value |\n|---|---|\n| process CPU, %% of one core | %.2f |\n"
                "| broker CPU, %% of one core | %.2f |\n| threads | %d |\n| publishes in window | %" PRIu64 " |\n\n",
                o.sessions, o.sessions * o.tagsPerSession, pct, 100.0 * brokerCpu / wall, threads, published);
    return true;
}

// One SUB session with one tag and an unbounded queue.
std::string queueXml(int port)
{
    return "<Options><Drv LogLevel=\"1\" type=\"MQTT_Client\"/>" + brokerXml(port) +
           "<SessionList><Session Name=\"q\" Direction=\"SUB\" Broker=\"B\" Topic=\"bench/queue\" "
           "PayloadType=\"JSON\" MaxQueueSize=\"0\"/></SessionList><Tags>" +
           tagXml("v", "q", "v", 0) + "</Tags></Options>";
}

struct QueueFigures {
    // Resident sizes in KB at four moments: before queueing, with the queue full, after draining,
    // and after the allocator gave free memory back.
    long before = 0, queued = 0, drained = 0, trimmed = 0;
    long entries = 0;
    bool lastOk = false;
};

// Queues `n` values through the inbound decoder, then drains them.
QueueFigures queueAndDrain(MQTT_Driver& driver, long n)
{
    QueueFigures f;
    f.before = rssKb();
    char payload[48];
    for (long i = 0; i < n; ++i) {
        const int len = std::snprintf(payload, sizeof payload, "{\"v\":%ld}", i);
        // The decoder is called directly with session 0, without broker or network, so the growth
        // in memory comes from the queued values and not from messages in transit.
        applyPayloadToSession(0, payload, len);
    }
    f.queued = rssKb();
    {
        // The inner block ends the buffer's life before the next reading; otherwise the drained
        // copy would still count as resident memory.
        std::vector<ExternTagData> out;
        f.entries = driver.readTagBuffer(0, out);
        f.lastOk = !out.empty() && out.back().value == static_cast<double>(n - 1);
    }
    f.drained = rssKb();
    // The allocator may keep freed memory for later use. Asking it to return that memory shows
    // which part of the remaining size was merely kept and which is still in use.
    malloc_trim(0);
    f.trimmed = rssKb();
    return f;
}

bool queueCost(const Options& o, const BenchBroker& broker, const Deadline& deadline)
{
    DriverUnderTest drv;
    if (!drv.start(queueXml(broker.port()), 1, deadline) || !drv.allConnected(deadline, 20)) {
        note("memory: the queue session did not start");
        return false;
    }
    const QueueFigures f = queueAndDrain(drv.driver(), o.values);
    drv.stop();
    // Growth in bytes divided by the number of values: 32000 KB for 1000000 values give 32.768
    // bytes each. The block sizes and spare capacity of the allocator are included.
    const double perValue = 1024.0 * static_cast<double>(f.queued - f.before) / static_cast<double>(o.values);
    result("memory.queued_values", static_cast<double>(o.values));
    result("memory.rss_before_queue_kb", f.before);
    result("memory.rss_queued_kb", f.queued);
    result("memory.bytes_per_queued_value", perValue);
    result("memory.rss_after_drain_kb", f.drained);
    result("memory.rss_after_trim_kb", f.trimmed);
    result("memory.drained_entries", static_cast<double>(f.entries));
    std::printf("| one SUB session, one tag, before queueing | %ld KB |\n", f.before);
    std::printf("| %ld values queued in one tag | %ld KB (%.1f bytes per value) |\n"
                "| after readTagBuffer drained them | %ld KB (%ld KB after malloc_trim) |\n\n",
                o.values, f.queued, perValue, f.drained, f.trimmed);
    // A low figure would mean nothing if values had been lost, so the number drained and the last
    // value must both be right.
    if (f.entries != o.values || !f.lastOk) {
        note("memory: drained %ld entries of %ld, last value %s", f.entries, o.values, f.lastOk ? "right" : "wrong");
        return false;
    }
    return true;
}

bool runMemory(const Options& o)
{
    const Deadline deadline(o.timeLimit);
    BenchBroker broker(o.supportBroker);
    std::string error;
    if (!broker.start(error)) {
        note("memory: %s", error.c_str());
        return false;
    }
    // Taken with the broker already running as a child, so the later difference contains the
    // driver and its client library but not the benchmark's own start.
    const long base = rssKb();
    long loaded = 0, stopped = 0;
    {
        // The block ends this driver before queueCost() creates another one. Sessions and tags
        // live in global tables, so the two must not exist at the same time.
        DriverUnderTest drv;
        if (!startLoad(o, drv, broker, deadline, "memory"))
            return false;
        loaded = rssKb();
        drv.stop();
        stopped = rssKb();
    }
    const int tags = o.sessions * o.tagsPerSession;
    result("memory.sessions", o.sessions);
    result("memory.tags", tags);
    result("memory.rss_baseline_kb", base);
    result("memory.rss_loaded_connected_kb", loaded);
    result("memory.rss_driver_kb", loaded - base);
    result("memory.rss_after_stop_kb", stopped);
    std::printf("\n| memory | resident |\n|---|---|\n| process before start | %ld KB |\n"
                "| %d sessions, %d tags, connected | %ld KB (+%ld KB) |\n| after stop | %ld KB |\n",
                base, o.sessions, tags, loaded, loaded - base, stopped);
    return queueCost(o, broker, deadline);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    // The helper leaves before the log is redirected and before any remark is printed, as its
    // standard output is the report that the parent parses.
    if (o.mode == "publish")
        return runPublisher(o);
    redirectDriverLog(o.driverLog);
    note("driver log: %s", o.driverLog.c_str());
    // A broker that closes a connection would otherwise end this process with SIGPIPE; ignored,
    // the signal becomes an error code from the write.
    signal(SIGPIPE, SIG_IGN);
    bool ok = false;
    if (o.mode == "inbound")
        ok = runInbound(o);
    else if (o.mode == "outbound")
        ok = runOutbound(o);
    else if (o.mode == "idle")
        ok = runIdle(o);
    else if (o.mode == "memory")
        ok = runMemory(o);
    else {
        usage();
        return 2;
    }
    // The log is counted after the mode has finished and its driver has been stopped. These
    // numbers are information and do not affect the exit code.
    note("driver log: %zu warnings, %zu errors", countInFile(o.driverLog, " WARN "),
         countInFile(o.driverLog, " ERROR "));
    // 0 when the mode succeeded and 1 when a run or its check failed; 2 is used for wrong
    // arguments.
    return ok ? 0 : 1;
}
