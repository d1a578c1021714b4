/*
 * Writes one publisher's figures to stdout as space-separated key=value fields; parsePublisher
 * finds them by key, so a renamed refused or *_ns key would read back as 0.
 */
#include "PublisherLine.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "E2eBasics.h"

namespace e2e
{

void printPublisherLine(
    bool ok, size_t sent, long refused, long failed, int64_t firstNs, int64_t acceptedNs, int64_t doneNs, int failureRc)
{
    std::printf("PUBLISHER ok=%d sent=%zu refused=%ld failed=%ld first_ns=%" PRId64 " accepted_ns=%" PRId64
                " done_ns=%" PRId64 " failure_rc=%d\n",
        ok ? 1 : 0, sent, refused, failed, firstNs, acceptedNs, doneNs, failureRc);
}

} // namespace e2e
