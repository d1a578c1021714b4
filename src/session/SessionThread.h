// The worker thread of one running session.
#pragma once

// Keeps the session connected through its broker chain until the driver's
// run flag is cleared: connects, fails over after an error or a 10 s connect
// wait, reconnects to the same broker after a lost connection, and publishes
// in publish modes 1 and 2. Only this thread creates, connects, disconnects
// and destroys the session's client.
void sessionThread(int index);
