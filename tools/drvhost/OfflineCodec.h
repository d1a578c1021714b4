// `drvhost decode` and `drvhost encode`: the driver's own payload code run
// offline, without a broker, on a configuration loaded into this process's
// tables. Neither may run while a driver runs in the same process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

struct MqttTagInfo;
enum class PayloadKind;

// Applies each payload file in turn ("-" reads standard input) to the
// subscribing session named or numbered by `session`, exactly as arriving
// messages are applied, and after each prints every tag of the session: its
// index, name, value and quality and, when the payload gave it nothing, why.
// 0 when every payload gave every tag a value; 1 when one did not (a line
// to `err` says how many), or on a bad configuration, session or file
// (reason to `err`).
int runDecode(const std::string& config, const std::string& session, const std::vector<std::string>& payloadFiles,
    std::ostream& out, std::ostream& err);

// Prints the payload the publishing session `session` would send for its
// tags' initial values, followed by a newline: with the session's Precision,
// or with `precision` significant digits (1..17) when it is above 0. 0 when
// done, 1 otherwise.
int runEncode(
    const std::string& config, const std::string& session, int precision, std::ostream& out, std::ostream& err);

// Why a session of `payloadKind` finds no value for `tag` in `payload`:
// "empty path", "key not found", "not a number" or "slice outside the
// payload"; empty when it does find one.
std::string locatorMiss(PayloadKind payloadKind, const MqttTagInfo& tag, const std::string& payload);
