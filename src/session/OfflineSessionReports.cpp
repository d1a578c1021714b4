/*
 * Turns library reports into work for the session thread: a delivery only queues its ticket for
 * the next sweep, a failure frees it at once.
 */
#include "OfflineSession.h"
#include "SessionWake.h"

void OfflineSession::onDelivered(OfflineTicket* ticket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reported_.push_back(ticket);
    }
    wakeSession(settings_.sessionIndex);
}

void OfflineSession::onFailed(OfflineTicket* ticket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ticket->inUse)
            return;
        ++failedReports_;
        releaseTicket(ticket);
    }
    wakeSession(settings_.sessionIndex);
}
