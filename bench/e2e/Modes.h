// The modes of bench_e2e, one file each; every mode prints its RESULT lines
// and table and returns false when a run failed.
#pragma once

#include "BenchOptions.h"

namespace e2e
{

bool runInbound(const Options& o);
bool runInboundSessions(const Options& o);
bool runOutbound(const Options& o);
bool runIdle(const Options& o);
bool runMemory(const Options& o);
// The publisher helper the other modes start as a child; its exit status.
int runPublisher(const Options& o);

} // namespace e2e
