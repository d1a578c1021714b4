/*
 * Turns the publisher child's captured output into a PublisherReport by searching for each key,
 * and turns counts and nanosecond stamps into rates.
 */
#include "PublisherProcess.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "E2eBasics.h"

namespace e2e
{

int64_t fieldOf(const std::string& text, const std::string& key)
{
    // The leading space keeps a key from matching the tail of a longer one; the 2 skips that space
    // and the '='.
    const size_t at = text.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

PublisherReport parsePublisher(const std::string& text)
{
    PublisherReport r;
    r.text = text;
    r.ok = text.find("PUBLISHER ok=1") != std::string::npos;
    r.refused = static_cast<long>(fieldOf(text, "refused"));
    r.firstNs = fieldOf(text, "first_ns");
    r.acceptedNs = fieldOf(text, "accepted_ns");
    r.doneNs = fieldOf(text, "done_ns");
    return r;
}

double perSecond(long n, int64_t fromNs, int64_t toNs)
{
    // 1000 messages over 500,000,000 ns give 2000 per second; an empty or reversed interval gives
    // 0.
    return toNs > fromNs ? static_cast<double>(n) * 1e9 / static_cast<double>(toNs - fromNs) : 0.0;
}

} // namespace e2e
