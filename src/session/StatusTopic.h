// The driver's status topic (Drv StatusTopic): the retained state of the run
// and the periodic counters, carried by one session's connection
// (g_status.sessionIndex). See docs/status.md.
#pragma once

#include <string>

#include "payload/StatusDocument.h"

// Who runs where since when. Rebuilt by the initialisation thread after each
// load while it still holds g_configLock exclusively; read by every other
// thread only while the tables are not being loaded. Before the first start
// it names this process with a start time of 0.
void renewStatusIdentity(int64_t startWallMs);
const StatusIdentity& statusIdentity();

// The document of the moment, of any kind. Same threads as statusIdentity.
std::string statusDocumentNow(StatusKind kind);

// The buffer's counters of a session that buffers (`buffering` false for
// any other); they outlive the buffer's close, so a stopped driver's last
// document and summary still show them. Same threads as statusIdentity.
StoreAndForwardValues storeAndForwardOf(int index);

// True when the session's connection carries the status topic.
bool carriesStatus(int sessionIndex);

// The will of the carrying session's connection: the "offline" state. The
// session thread, while it builds the connect options.
void statusWill(std::string& topic, std::string& payload);

// Publishes the state (Online or OfflineStopped) retained on the carrying
// session's connection when it is connected; false otherwise. Its session
// thread: at each connection made, and before it ends a connection because
// the driver stops.
bool publishStatusState(int sessionIndex, StatusKind kind);

// Publishes the counters document on the carrying session's connection when
// it is connected; false otherwise. The initialisation thread.
bool publishStatusCounters();

// The counters document (session < 0; "offline" with reason "stopped" once
// the driver's run flag is clear) or one session's entry, for callers
// outside the driver's threads: holds g_configLock shared, so it waits only
// while a configuration is being loaded. False for a session outside the
// table. Any thread.
bool statusTextFor(int session, std::string& out);
