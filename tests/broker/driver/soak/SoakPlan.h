// The soak's plan: its sessions and tags, its pace and bounds, and the small
// clock and figure helpers every part of it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "DriverFixture.h"
#include "common/BuildFlavour.h"
#include "support/ProcessStats.h"

namespace soak
{

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSubSessions = 25;
constexpr int kPubSessions = 25;
constexpr int kSessions = kSubSessions + kPubSessions;
// Each inbound message {"seq":n,"a":2n,"b":-n} feeds three tags of its session.
constexpr int kSubTags = 3;
constexpr const char* kSubPaths[kSubTags] = { "seq", "a", "b" };
constexpr double kSubFactors[kSubTags] = { 1, 2, -1 };
constexpr int kPubTags = 2;
constexpr const char* kPubPaths[kPubTags] = { "v", "w" };

// Keep-alive 4 s: the client library notices a silent connection after
// about 10 s, and the broker drops its side after 6 s.
constexpr int kKeepAliveS = 4;
constexpr int kReconnectS = 1;
constexpr auto kKeepAlive = std::chrono::seconds(kKeepAliveS);
// One message per topic per tick: 20 a second.
constexpr auto kFeedTick = 50ms;
constexpr auto kWriteTick = 100ms;
constexpr auto kDrainTick = 10ms;
constexpr int kDrainThreads = 4;
constexpr int kWriteThreads = 4;
constexpr int kHostThreads = kDrainThreads + kWriteThreads;
// After every fault all fifty sessions connect anew within: the reconnect
// wait, one whole 10 s connect wait for an attempt that met the dead or
// silent broker, the next connection, two keep-alives for a loss noticed
// only after the heal, and slack for a loaded machine under a sanitizer.
constexpr auto kRecoverBound = std::chrono::seconds(kReconnectS) + 10s + 5s + 2 * kKeepAlive + 15s;
// A number still unaccounted for after this long is judged: lost when the
// broker had acknowledged it, unacknowledged otherwise.
constexpr int64_t kRetireAfterMs = 120000;
// At the end, what is in flight settles; the wait ends when nothing moved
// for kSettleBound, or after kSettleLimit in all.
constexpr auto kSettleBound = 30s;
constexpr auto kSettleLimit = 180s;
constexpr auto kAbandonCall = 30s;
constexpr auto kRssEvery = 10s;
// 1 MiB per 10 minutes. A leak of one small record per message (about 1000
// messages a second pass through the process) exceeds it many times over;
// allocator noise after warm-up stays far below.
constexpr double kRssSlopeLimitKiBPerMin = 1024.0 / 10.0;
// Slope judged only over a second half of half an hour or more (the 4-hour
// run): over the few minutes of a 10-minute run the broker's queues, the
// client library's resends after each fault and the allocator are still
// warming up, and the slope is reported, not judged.
constexpr double kRssJudgedSpanS = 1800;
constexpr double kMarker = 987654;
constexpr int kLoggedLosses = 20;

// The client library's send and receive threads stay until process exit,
// with a couple of descriptors of their own.
constexpr int kLibraryThreads = 2;
constexpr int kLibraryFds = 2;
// The thread sanitizer starts a thread of its own. A host call waits for
// the client library's process-wide lock, which every library thread takes;
// under that sanitizer on a loaded machine that wait alone took close to 4 s.
// Its shadow memory grows with every new address, so RSS means nothing there.
constexpr int kSanitizerThreads = testcommon::kThreadSanitizer ? 1 : 0;
constexpr auto kHungCall = testcommon::kThreadSanitizer ? 8s : 2s;
constexpr bool kRssMeaningful = !testcommon::kThreadSanitizer;

// AddressSanitizer keeps freed memory in a quarantine of 256 MiB by default,
// which fills over many minutes and looks like growth; tools/soak.sh bounds
// it so that it is full long before the second half.
bool rssJudgeable();

int64_t steadyMs();

int64_t steadyNs();

double secondsSince(SteadyClock::time_point t);

bool backToBaseline(const ProcessSample& before, const ProcessSample& after);

// Least-squares slope of (seconds, KiB) samples, in KiB per minute.
double slopeKiBPerMin(const std::vector<std::pair<double, double>>& samples);

} // namespace soak
