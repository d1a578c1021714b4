// What the long-running broker tests measure about their own process, and
// the small figure helpers they share.
#pragma once

#include <chrono>
#include <vector>

namespace brokertest
{

// Open descriptors, threads and resident memory of this process.
struct ProcessSample {
    int fds = 0;
    int threads = 0;
    double rssKiB = 0;
};

ProcessSample sampleProcess();

// The q-quantile (nearest rank) of the samples; 0 for none.
double quantile(std::vector<double> samples, double q);

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// A positive count from the environment (at least 1), or `fallback` when
// the variable is unset or empty.
int envCount(const char* name, int fallback);

// A switch from the environment: "0" is off, anything else on, unset or
// empty gives `fallback`.
bool envFlag(const char* name, bool fallback);

} // namespace brokertest
