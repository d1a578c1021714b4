// drvhost: runs, checks and exercises the MQTT driver plug-in the way the
// host runtime does, for integrators who have no host runtime at hand.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "OfflineCodec.h"
#include "RunCommand.h"

#ifndef DRVHOST_LIBDIR
// A build may define this to name another folder. It is pasted between the string literals of
// run's help text, so a definition must itself be a quoted string.
#define DRVHOST_LIBDIR "lib"
#endif

namespace
{

// Distinct from 1, so that a script tells a mistyped command line from a
// check that found warnings or a run that failed.
constexpr int kUsageStatus = 2;

#ifndef DRVHOST_VERSION
// Must be a string literal as well, because --version joins it to the text before it at compile
// time.
#define DRVHOST_VERSION "unknown"
#endif

struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* text; // each line indented by 8; "%s" stands for the run commands' list
};

// A new command needs both an entry here and a branch in dispatch. An entry alone is listed and
// explained but ends as an unknown command; a branch alone runs but appears in no help.
const CommandHelp kCommandHelp[] = {
    { "run",
        "drvhost run CONFIG [--driver PATH] [--interval MS] [--log FILE] [--for SECONDS] [--script FILE]\n"
        "              [--status-json FILE]",
        "        loads the driver plug-in (--driver PATH; by default libmqtt_driver.so beside drvhost in a\n"
        "        build folder, or, installed, in ../" DRVHOST_LIBDIR "/ from drvhost's folder),\n"
        "        starts it on CONFIG and shows every tag live: a table redrawn in place on a terminal,\n"
        "        otherwise one line per tag every --interval MS (default 1000):\n"
        "          [t=1.0s] 0 temp session=pubSess value=21.5 quality=fresh(0x00) age=120ms\n"
        "        Commands come from --script FILE and from standard input side by side, each source's\n"
        "        lines in order (a sleep or wait holds only the later lines of its own source, so quit\n"
        "        and help typed while a script waits act at once). A script line that fails or a wait\n"
        "        of the script that times out is named at the end and makes the exit status 1.\n"
        "        Standard input and the table show each session's connection state (status lists it):\n"
        "%s"
        "        The driver's log goes to --log FILE when given; on a terminal it is shown below the\n"
        "        table; otherwise it stays on standard error. The run ends at quit, after --for SECONDS,\n"
        "        or at SIGINT/SIGTERM, and then stops, destroys and unloads the driver.\n"
        "        --status-json FILE writes the driver's status document (docs/status.md) there every\n"
        "        --interval and once more after the stop; `status` also lists each session's counters.\n" },
    { "check", "drvhost check CONFIG [--json]",
        "        reads CONFIG as the driver does and reports what it will hold and what looks wrong:\n"
        "        exit status 0 when nothing does, 1 for warnings, 2 for errors.\n" },
    { "decode", "drvhost decode CONFIG SESSION PAYLOAD_FILE...",
        "        applies each captured payload (a file, or - for standard input) in turn to the\n"
        "        subscribing SESSION (a name or an index) with the driver's own decoder, and prints each\n"
        "        of the session's tags with its value, quality and, when the payload gave it nothing, why:\n"
        "        exit status 1 when a payload left any tag without a value.\n" },
    { "encode", "drvhost encode CONFIG SESSION [--precision DIGITS]",
        "        prints the payload the publishing SESSION would send for its tags' initial values, its\n"
        "        numbers with the session's Precision significant digits (6 unless set), or with\n"
        "        --precision DIGITS (1..17; 17 gives every value back exactly) to see what a setting does.\n" },
};

// Kept by hand in step with the code: 2 is kUsageStatus, and 1 is also what main returns after an
// exception.
const char* const kExitStatus = "exit status:\n"
                                "  0  done; for run: the driver stopped cleanly\n"
                                "  1  failure (unreadable file, unknown session, plug-in not loaded, a stop that\n"
                                "     left the driver running, a failed script command); for check: warnings;\n"
                                "     for decode: a tag not found in a payload\n"
                                "  2  usage error (unknown command or option, a missing or bad argument); for\n"
                                "     check also: errors in the configuration\n"
                                "  3  run only: the driver did not stop within 5 seconds\n";

// The command's text with its first line after the name, as the full usage
// lists it.
void printCommandText(const CommandHelp& c, std::ostream& out)
{
    const std::string text = c.text;
    const size_t at = text.find("%s");
    // Without a "%s", find gives npos and substr(0, npos) takes the whole text, so an entry that
    // has no list to insert passes through unchanged.
    std::string body = text.substr(0, at);
    if (at != std::string::npos) {
        // Puts eight blanks before the first character of the list and before each character that
        // follows a newline, to line it up with the text around it. The test for the start comes
        // first so that p[-1] is not read there; it relies on runCommandsHelp returning the same
        // pointer at each call.
        for (const char* p = runCommandsHelp(); *p != '\0'; ++p)
            body += std::string(p == runCommandsHelp() || p[-1] == '\n' ? "        " : "") + *p;
        body += text.substr(at + 2);
    }
    std::string name = c.name;
    // The name takes the place of the first line's indentation: "run" is padded with five blanks
    // to eight columns, and substr(8) drops the eight blanks the text starts with. A name longer
    // than eight characters would be cut here, and a text shorter than eight would make substr
    // throw.
    name.resize(8, ' ');
    out << name << body.substr(8);
}

void printUsage(std::ostream& out)
{
    out << "usage:\n";
    for (const CommandHelp& c : kCommandHelp)
        out << "  " << c.synopsis << "\n";
    out << "  drvhost COMMAND --help\n  drvhost --help | --version\n\n";
    for (const CommandHelp& c : kCommandHelp)
        printCommandText(c, out);
    out << "\n" << kExitStatus;
}

void printCommandUsage(const CommandHelp& c, std::ostream& out)
{
    out << "usage: " << c.synopsis << "\n\n";
    printCommandText(c, out);
    out << "\n" << kExitStatus;
}

// Points into the static table, so the result stays valid for the whole run; null when no entry
// has exactly this name.
const CommandHelp* findCommand(const std::string& name)
{
    for (const CommandHelp& c : kCommandHelp)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Looks at every argument, even one standing where an option's value belongs, so a request for
// help wins over an otherwise incomplete command line.
bool asksForHelp(const std::vector<std::string>& args)
{
    for (const std::string& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

// Hands back the status, so that a caller reports and leaves in one statement. The message goes to
// standard error, which keeps it out of redirected output.
int usageError(const std::string& why)
{
    std::cerr << "drvhost: " << why << "\n(drvhost --help shows the usage)\n";
    return kUsageStatus;
}

int checkCommand(const std::vector<std::string>& args)
{
    bool json = false;
    std::string config;
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (config.empty() && a.compare(0, 2, "--") != 0)
            config = a;
        else
            return usageError("unexpected argument '" + a + "' for check");
    }
    if (config.empty())
        return usageError("check needs a configuration file");
    return runConfigCheck(config, json, std::cout, std::cerr);
}

int runCommand(const std::vector<std::string>& args)
{
    RunOptions opts;
    std::string error;
    if (!parseRunOptions(args, opts, error))
        return usageError(error);
    return runDriver(opts);
}

int decodeCommand(const std::vector<std::string>& args)
{
    // The first two words have fixed roles and everything from the third on is a payload, passed
    // on in the order given.
    if (args.size() < 3)
        return usageError("decode needs CONFIG SESSION PAYLOAD_FILE...");
    return runDecode(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()), std::cout, std::cerr);
}

int encodeCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> positional;
    // 0 means that the option was not given, which leaves the choice to the session's own setting.
    // The loop refuses 0 as a typed value, so the two cases cannot be confused.
    int precision = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--precision") {
            positional.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size())
            return usageError("option --precision needs a value");
        const std::string& value = args[++i];
        const bool digitsOnly = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        // The length test keeps std::stoi from throwing on a long run of digits. "17" gives 17,
        // while "170", "x" and an empty word become 0 and are refused by the range check below.
        precision = digitsOnly && value.size() <= 2 ? std::stoi(value) : 0;
        if (precision < 1 || precision > 17)
            return usageError("bad value '" + value + "' for --precision (1..17)");
    }
    if (positional.size() != 2)
        return usageError("encode needs CONFIG SESSION");
    return runEncode(positional[0], positional[1], precision, std::cout, std::cerr);
}

int dispatch(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return usageError("no command given");
    const std::string& command = argv[0];
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (command == "--version" || command == "-V") {
        std::cout << "drvhost " DRVHOST_VERSION "\n";
        return 0;
    }
    // `drvhost help decode` explains that one command and plain `drvhost help` explains them all;
    // words after the first are ignored.
    if (command == "--help" || command == "-h" || command == "help") {
        const CommandHelp* which = args.empty() ? nullptr : findCommand(args[0]);
        if (!args.empty() && which == nullptr)
            return usageError("no command '" + args[0] + "' to explain");
        which != nullptr ? printCommandUsage(*which, std::cout) : printUsage(std::cout);
        return 0;
    }
    // Comes before the commands parse their arguments, so `drvhost encode --help` prints the usage
    // instead of complaining about a missing CONFIG. An unknown command is not caught here and
    // still ends in the error below, even with --help.
    if (const CommandHelp* which = findCommand(command); which != nullptr && asksForHelp(args)) {
        printCommandUsage(*which, std::cout);
        return 0;
    }
    if (command == "run")
        return runCommand(args);
    if (command == "check")
        return checkCommand(args);
    if (command == "decode")
        return decodeCommand(args);
    if (command == "encode")
        return encodeCommand(args);
    return usageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // Drops the program's own name, so dispatch finds the command at index 0.
        return dispatch(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        // Both handlers go on to the return of 1 below, so an exception thrown by a command ends
        // as a reported failure and not in std::terminate.
        std::cerr << "drvhost: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "drvhost: unexpected failure\n";
    }
    return 1;
}
