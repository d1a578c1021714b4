// Sending a publishing session's payload.
#pragma once

// Builds the session's payload from its tags' current values and, when the
// session is connected, hands it to the client library under clientMutex.
// True when the library accepted the message. Any index may be passed.
// Runs on the session's thread (modes 1, 2) or a host thread (mode 0).
bool publishSessionNow(int sessionIndex);
