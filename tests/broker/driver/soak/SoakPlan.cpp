/*
 * Clock readings and the arithmetic by which the soak judges memory, threads and descriptors.
 */
#include "SoakPlan.h"

#include <cstdlib>
#include <cstring>

namespace soak
{

bool rssJudgeable()
{
    if (!testcommon::kAddressSanitizer)
        return kRssMeaningful;
    // Only the option's presence counts, not its size.
    const char* options = std::getenv("ASAN_OPTIONS");
    return options != nullptr && std::strstr(options, "quarantine_size_mb") != nullptr;
}

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

int64_t steadyNs() { return SteadyClock::now().time_since_epoch() / 1ns; }

double secondsSince(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

bool backToBaseline(const ProcessSample& before, const ProcessSample& after)
{
    return after.threads <= before.threads + kLibraryThreads + kSanitizerThreads
        && after.fds <= before.fds + kLibraryFds;
}

double slopeKiBPerMin(const std::vector<std::pair<double, double>>& samples)
{
    // Too few points for a trend count as flat.
    if (samples.size() < 3)
        return 0;
    double st = 0, sr = 0;
    for (const auto& [t, r] : samples) {
        st += t;
        sr += r;
    }
    const double n = static_cast<double>(samples.size());
    const double mt = st / n, mr = sr / n;
    double num = 0, den = 0;
    for (const auto& [t, r] : samples) {
        num += (t - mt) * (r - mr);
        den += (t - mt) * (t - mt);
    }
    // Per second to per minute; den is 0 when all times are equal. Samples (0, 100), (60, 110),
    // (120, 120) give num 1200 and den 7200, so 10 KiB per minute.
    return den > 0 ? num / den * 60.0 : 0;
}

} // namespace soak
