// The idle and memory modes' load: many sessions of every kind on one broker.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BenchBroker.h"
#include "BenchOptions.h"
#include "DriverUnderTest.h"
#include "E2eBasics.h"
#include "config/MqttGlobals.h"

namespace e2e
{

// Sessions of three kinds in turn: PUB on change (mode 1), PUB every hour
// (mode 2) and SUB; none of their values changes during the measurement.
std::string loadXml(int port, int sessions, int tagsPerSession);

uint64_t totalCount(std::atomic<uint64_t> MqttSessionInfo::*field);

bool startLoad(const Options& o, DriverUnderTest& drv, const BenchBroker& broker, const Deadline& deadline,
    const std::string& tag);

} // namespace e2e
