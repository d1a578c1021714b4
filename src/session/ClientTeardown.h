// Ending a session's client.
#pragma once

#include <MQTTAsync.h>

// Disconnects and destroys the handle. A connection that is still up is
// closed gracefully first: what the library accepted is written, the broker
// sees a deliberate DISCONNECT (no last will). A client the library is
// reconnecting by itself is stopped the same way before it is freed. The
// wait is bounded to about a second. Session thread only.
void teardownClient(int sessionIndex, MQTTAsync& handle);

// One never-connected client kept from the first start to process exit, so
// the library's background threads are not stopped and restarted (slow, and
// leaking inside the library) whenever the last session client goes.
void ensureLibraryAnchorClient();
