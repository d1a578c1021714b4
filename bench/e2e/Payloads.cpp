#include "Payloads.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "E2eBasics.h"

namespace e2e
{

// Exact in binary and in "%.4f", so the decoded value can be compared with ==.
double inboundValue(long i, int j) { return 1000000.0 + 50.0 * static_cast<double>(i) + j + (j % 16) / 16.0; }

std::string inboundPath(bool nested, int j)
{
    char buf[32];
    if (nested)
        std::snprintf(buf, sizeof buf, "dev%d.%s", j / kFieldsPerDevice, kDeviceFields[j % kFieldsPerDevice]);
    else
        std::snprintf(buf, sizeof buf, "f%02d", j);
    return buf;
}

void appendMember(std::string& p, const char* key, double v, const char* fmt)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%s\":", key);
    p += buf;
    std::snprintf(buf, sizeof buf, fmt, v);
    p += buf;
}

// inboundValue(i, j) as "%.4f" writes it, without the cost of printf: a
// hundred thousand payloads are built before every run.
void appendInboundValue(std::string& p, long i, int j)
{
    static const char* const sixteenths[16] = { ".0000", ".0625", ".1250", ".1875", ".2500", ".3125", ".3750", ".4375",
        ".5000", ".5625", ".6250", ".6875", ".7500", ".8125", ".8750", ".9375" };
    p += std::to_string(1000000L + 50L * i + j);
    p += sixteenths[j % 16];
}

// About 1 KB: a device name and a sequence number, then 50 numbers, flat
// ("f00".."f49") or as five devices of ten ("dev0":{"temp":..,..}).
std::string inboundPayload(bool nested, long i)
{
    std::string p;
    p.reserve(1280);
    p += nested ? "{\"device\":\"bench-nested\",\"seq\":" : "{\"device\":\"bench-flat\",\"seq\":";
    p += std::to_string(i);
    for (int j = 0; j < g_fields; ++j) {
        if (nested && j % kFieldsPerDevice == 0)
            p += (j ? "},\"dev" : ",\"dev") + std::to_string(j / kFieldsPerDevice) + "\":{";
        else
            p += ",";
        p += '"';
        p += nested ? kDeviceFields[j % kFieldsPerDevice] : inboundPath(false, j);
        p += "\":";
        appendInboundValue(p, i, j);
    }
    p += nested ? "}}" : "}";
    return p;
}

// Outbound: write k sets tag k % 50; every value has six significant digits
// at most, so "%.6g" writes it exactly.
double outboundInit(int j) { return 1000.5 + j; }

double outboundWrite(long k) { return 2000.0 + static_cast<double>(k % 8000) + 0.25 * static_cast<double>(k % 4); }

// The driver writes a JSON object's members in the byte order of their
// keys ("f10" before "f100" before "f11").
std::string outboundPayload(const std::vector<double>& state)
{
    static std::vector<std::pair<std::string, int>> members;
    if (members.size() != static_cast<size_t>(g_fields)) {
        members.clear();
        for (int j = 0; j < g_fields; ++j)
            members.emplace_back(inboundPath(false, j), j);
        std::sort(members.begin(), members.end());
    }
    std::string p = "{";
    for (const auto& [key, j] : members) {
        if (p.size() > 1)
            p += ",";
        appendMember(p, key.c_str(), state[static_cast<size_t>(j)], "%.6g");
    }
    return p + "}";
}

// The payloads the driver sends for writes 0..n-1 from the initial values.
std::vector<std::string> outboundPayloads(long n)
{
    std::vector<double> state(g_fields);
    for (int j = 0; j < g_fields; ++j)
        state[static_cast<size_t>(j)] = outboundInit(j);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (long k = 0; k < n; ++k) {
        state[static_cast<size_t>(k % g_fields)] = outboundWrite(k);
        out.push_back(outboundPayload(state));
    }
    return out;
}

} // namespace e2e
