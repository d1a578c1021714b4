// Whether the files of a session's TLS settings can be handed to the TLS
// library.
//
// The library opens them with a blocking open on one of its own threads
// while it holds its lock: a FIFO there would block that thread, and with it
// the teardown of every client, for ever. Only regular files are passed on.
#pragma once

#include <string>

#include "TlsResolution.h"

// "CaCert '/x' is not a regular file" for the first set path of `tls` that
// names something other than a regular file; empty when none does. Opens
// each without blocking and closes it again.
std::string unusableTlsFile(const ResolvedTls& tls);
