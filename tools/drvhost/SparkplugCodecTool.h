// `drvhost decode` and `encode` for a Sparkplug B session: every metric of a
// captured Sparkplug payload, with the tag it names and, read as a command,
// what the driver would do with it; and the NBIRTH and NDATA the session
// would publish for its tags' initial values.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The session at `s` is loaded and is a Sparkplug session.
void reportSparkplugPayload(int s, const std::string& file, const std::string& payload, std::ostream& out);
void printSparkplugEncode(int s, std::ostream& out);
