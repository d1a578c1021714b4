// Opening the files a configuration names (the configuration itself, TLS
// certificates and keys) without ever blocking on them.
//
// A path that names a FIFO, a device or a socket would block the opening
// thread in open() or in the first read until some other process acts, and
// a stop waits for that thread. Such paths are refused: only a regular file
// is opened, and the open itself never waits.
#pragma once

#include <string>

namespace tinyxml2
{
class XMLDocument;
}

// The `why` of a path that exists but is no regular file.
extern const char* const kNotRegularFile;

// A read-only descriptor of the regular file at `path` (close-on-exec), or -1
// with `why` saying what is wrong ("not a regular file", or the system's
// error text). Safe on any thread.
int openRegularFile(const std::string& path, std::string& why);

// Whether `path` names a regular file that can be opened for reading; `why`
// as above. Opens and closes it.
bool regularFileReadable(const std::string& path, std::string& why);

// Parses the regular file at `path` into `doc`, as doc.LoadFile(path) does.
// False with `why` set when the file cannot be opened as a regular file;
// false with `why` empty when it was read but is no XML document (the
// document then holds the parser's error).
bool loadRegularXmlFile(const std::string& path, tinyxml2::XMLDocument& doc, std::string& why);
