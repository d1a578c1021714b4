// The payloads bench_e2e streams: inbound documents of 50 fields, flat or
// nested, and the outbound documents the driver builds from host writes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "E2eBasics.h"

namespace e2e
{

// Exact in binary and in "%.4f", so the decoded value can be compared with ==.
double inboundValue(long i, int j);

std::string inboundPath(bool nested, int j);

void appendMember(std::string& p, const char* key, double v, const char* fmt);

// inboundValue(i, j) as "%.4f" writes it, without the cost of printf: a
// hundred thousand payloads are built before every run.
void appendInboundValue(std::string& p, long i, int j);

// About 1 KB: a device name and a sequence number, then 50 numbers, flat
// ("f00".."f49") or as five devices of ten ("dev0":{"temp":..,..}).
std::string inboundPayload(bool nested, long i);

// Outbound: write k sets tag k % 50; every value has six significant digits
// at most, so "%.6g" writes it exactly.
double outboundInit(int j);

double outboundWrite(long k);

std::string outboundPayload(const std::vector<double>& state);

// The payloads the driver sends for writes 0..n-1 from the initial values.
std::vector<std::string> outboundPayloads(long n);

} // namespace e2e
