// Locating numbers in JSON payloads by a tag's JSON path.
//
// The lookup is a forward text scan, not a JSON parser: it never checks that
// a payload is well-formed and does not track nesting, arrays or string
// boundaries. It runs per message on the client library's receive thread and
// keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Cuts a path into its keys: an optional leading "$." or "$" is dropped, the
// rest is split at every '.'. A trailing '.' adds no empty key. Brackets,
// quotes and escapes are ordinary key characters.
std::vector<std::string> splitJsonPath(const std::string& path);

// Reads the number found at `pos` of `text` after spaces and tabs: either the
// bytes between double quotes or a run of number characters, each converted
// with strtod. False when nothing converts; `out` is written only on success.
bool parseScalarAt(const std::string& text, size_t pos, double& out);

// Why a path finds no number in a payload: it has no keys, a key (or the ':'
// after it) is not found, or what follows the last ':' is not a number.
enum class PathMiss { None, EmptyPath, KeyNotFound, NotANumber };

// Finds, for each key of `path` in turn, the next `"key"` in `payload` and the
// ':' after it, then reads the number after the last ':'. The whole payload
// is searched, NUL bytes included. `out` is written only on success.
PathMiss findJsonPathValue(const std::string& payload, const std::string& path, double& out);

// The same, true when a number was found.
bool extractJsonPathValue(const std::string& payload, const std::string& path, double& out);
