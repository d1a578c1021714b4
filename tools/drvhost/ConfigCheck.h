// `drvhost check`: reads a driver configuration file the way the driver does,
// shows what the driver will hold, and lists what the tolerant loader accepts
// but is almost certainly a mistake.
#pragma once

#include <iosfwd>
#include <string>

// Loads `path` with the driver's own loader into the driver's global tables
// (so it must not run while a driver is running in the same process), prints
// the resolved configuration and the findings to `out` (a readable report, or
// one JSON object when `json` is set) and a one-line reason to `err` when the
// file could not be loaded at all.
//
// Returns 0 when there is nothing to warn about (notes do not count), 1 when
// there are warnings, 2 when there are errors: the file is missing,
// unreadable, not well-formed XML, or has no <Options> element.
int runConfigCheck(const std::string& path, bool json, std::ostream& out, std::ostream& err);
