// The publisher helper's raw socket writer (RawPublisher.cpp).
#pragma once

#include <string>
#include <vector>

#include "BenchOptions.h"
#include "E2eBasics.h"

namespace e2e
{

// Sends `payloads` as MQTT 3.1.1 PUBLISH packets on one socket and prints
// the PUBLISHER report line; the helper's exit status.
int runRawPublisher(const Options& o, std::vector<std::string> payloads, const Deadline& deadline);

} // namespace e2e
