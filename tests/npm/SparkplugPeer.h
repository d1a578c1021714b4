// Runs the Eclipse Tahu Sparkplug B codec (tests/npm/sparkplug-peer.js under
// node) on payloads of the driver and on commands for it. Test code only:
// the caller's thread, blocking, one node process per call.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef SPARKPLUG_PEER_SCRIPT
#error "SPARKPLUG_PEER_SCRIPT must name tests/npm/sparkplug-peer.js"
#endif

namespace sparkplugpeer
{

// Every field as the codec prints it; "-" for one that is absent.
struct Metric {
    std::string name, alias, type, value, timestamp;
};

struct Payload {
    std::string error; // the codec's message when it could not decode
    std::string seq, timestamp;
    std::vector<Metric> metrics;
};

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The peer's output lines for `lines` on its standard input; empty with
// `why` set when node or the codec is missing.
inline std::vector<std::string> run(const char* mode, const std::vector<std::string>& lines, std::string& why)
{
    char input[] = "/tmp/sparkplug-peer-XXXXXX";
    const int fd = mkstemp(input);
    if (fd < 0) {
        why = "no temporary file";
        return {};
    }
    close(fd);
    {
        std::ofstream f(input, std::ios::binary);
        for (const std::string& l : lines)
            f << l << '\n';
    }
    const std::string cmd = std::string("node '") + SPARKPLUG_PEER_SCRIPT + "' " + mode + " < " + input + " 2>&1";
    std::vector<std::string> out;
    std::string all;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            all.append(buf, n);
        const int rc = pclose(p);
        if (rc != 0)
            why = "node exited with " + std::to_string(rc) + " (tools/install-deps.sh installs the peers): " + all;
    } else {
        why = "cannot run node";
    }
    std::remove(input);
    if (!why.empty())
        return {};
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    return f;
}

// The codec's reading of each payload, in order.
inline std::vector<Payload> decode(const std::vector<std::string>& payloads, std::string& why)
{
    std::vector<std::string> hex;
    for (const std::string& p : payloads)
        hex.push_back(toHex(p));
    std::vector<Payload> out;
    for (const std::string& line : run("decode", hex, why)) {
        const std::vector<std::string> f = fields(line);
        if (f[0] == "error") {
            out.emplace_back();
            out.back().error = f.size() > 1 ? f[1] : "?";
        } else if (f[0] == "payload" && f.size() == 4) {
            out.emplace_back();
            out.back().seq = f[1];
            out.back().timestamp = f[2];
        } else if (f[0] == "metric" && f.size() == 6 && !out.empty()) {
            out.back().metrics.push_back({ f[1], f[2], f[3], f[4], f[5] });
        } else {
            why = "unexpected peer output: " + line;
            return {};
        }
    }
    if (out.size() != payloads.size() && why.empty())
        why = "peer decoded " + std::to_string(out.size()) + " of " + std::to_string(payloads.size());
    return out;
}

inline Payload decodeOne(const std::string& payload, std::string& why)
{
    std::vector<Payload> all = decode({ payload }, why);
    return all.empty() ? Payload() : all.front();
}

// The codec's encoding of each payload given in its own JSON form.
inline std::vector<std::string> encode(const std::vector<std::string>& json, std::string& why)
{
    std::vector<std::string> out;
    for (const std::string& line : run("encode", json, why))
        out.push_back(fromHex(line));
    if (out.size() != json.size() && why.empty())
        why = "peer encoded " + std::to_string(out.size()) + " of " + std::to_string(json.size());
    return out;
}

} // namespace sparkplugpeer
