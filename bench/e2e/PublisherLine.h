// What the publisher helper reports: the send figures of one stream, printed
// as the PUBLISHER line the measuring process parses.
#pragma once

#include <cstdint>

#include "E2eBasics.h"

namespace e2e
{

struct SendOutcome {
    int64_t firstNs = 0;
    int64_t acceptedNs = 0;
    long refused = 0;
    bool ok = false;
};

void printPublisherLine(bool ok, size_t sent, long refused, long failed, int64_t firstNs, int64_t acceptedNs,
    int64_t doneNs, int failureRc);

} // namespace e2e
