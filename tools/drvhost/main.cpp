// drvhost: runs, checks and exercises the MQTT driver plug-in the way the
// host runtime does, for integrators who have no host runtime at hand.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "OfflineCodec.h"
#include "RunCommand.h"

namespace {

const char* const kUsage =
    "usage:\n"
    "  drvhost run CONFIG [--driver PATH] [--interval MS] [--log FILE] [--for SECONDS] [--script FILE]\n"
    "              [--status-json FILE]\n"
    "  drvhost check CONFIG [--json]\n"
    "  drvhost decode CONFIG SESSION PAYLOAD_FILE...\n"
    "  drvhost encode CONFIG SESSION\n"
    "  drvhost --help\n"
    "\n"
    "run     loads the driver plug-in (default: libmqtt_driver.so beside drvhost, or --driver PATH),\n"
    "        starts it on CONFIG and shows every tag live: a table redrawn in place on a terminal,\n"
    "        otherwise one line per tag every --interval MS (default 1000):\n"
    "          [t=1.0s] 0 temp session=pubSess value=21.5 quality=fresh(0x00) age=120ms\n"
    "        Commands are read from --script FILE first, then from standard input:\n"
    "%s"
    "        The driver's log goes to --log FILE when given; on a terminal it is shown below the\n"
    "        table; otherwise it stays on standard error. The run ends at quit, after --for SECONDS,\n"
    "        or at SIGINT/SIGTERM, and then stops, destroys and unloads the driver.\n"
    "        --status-json FILE writes the driver's status document (docs/status.md) there every\n"
    "        --interval and once more after the stop; `status` also lists each session's counters.\n"
    "check   reads CONFIG as the driver does and reports what it will hold and what looks wrong.\n"
    "decode  applies each captured payload (a file, or - for standard input) in turn to the\n"
    "        subscribing SESSION (a name or an index) with the driver's own decoder, and prints each\n"
    "        of the session's tags with its value, quality and, when the payload gave it nothing, why.\n"
    "encode  prints the payload the publishing SESSION would send for its tags' initial values.\n"
    "\n"
    "exit status:\n"
    "  0  done; for run: the driver stopped cleanly\n"
    "  1  usage error or failure (unreadable file, unknown session, plug-in not loaded, a stop\n"
    "     that left the driver running); for check: warnings\n"
    "  2  check only: errors in the configuration\n"
    "  3  run only: the driver did not stop within 5 seconds\n";

void printUsage(std::ostream& out)
{
    // The text holds one %s, for the command list shared with `help`.
    const std::string text = kUsage;
    const size_t at = text.find("%s");
    out << text.substr(0, at);
    for (const char* p = runCommandsHelp(); *p != '\0'; ++p)
        out << (p == runCommandsHelp() || p[-1] == '\n' ? "        " : "") << *p;
    out << text.substr(at + 2);
}

int usageError(const std::string& why)
{
    std::cerr << "drvhost: " << why << "\n(drvhost --help shows the usage)\n";
    return 1;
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
    if (args.size() < 3)
        return usageError("decode needs CONFIG SESSION PAYLOAD_FILE...");
    return runDecode(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()), std::cout, std::cerr);
}

int encodeCommand(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return usageError("encode needs CONFIG SESSION");
    return runEncode(args[0], args[1], std::cout, std::cerr);
}

int dispatch(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return usageError("no command given");
    const std::string& command = argv[0];
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(std::cout);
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
        return dispatch(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "drvhost: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "drvhost: unexpected failure\n";
    }
    return 1;
}
