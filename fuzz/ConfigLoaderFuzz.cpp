// The configuration loader against arbitrary files: whatever the bytes, the
// tables stay within their capacities, every position a record resolves
// points at a loaded record with that very name (or is -1 when none has it),
// fixed text buffers stay terminated, and the per-load plans cover exactly
// the tags bound to a session. Any violation aborts.
//
// The expected counts and names come from a second, independent parse of
// the same bytes with tinyxml2, which the loader reads the file with.
#include <tinyxml2.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/BrokerChain.h"
#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "driver/ConfigurationLoad.h"
#include "payload/SessionPlans.h"

using tinyxml2::XMLElement;

namespace
{

[[noreturn]] void violated(const char* what, int position)
{
    std::fprintf(stderr, "INVARIANT VIOLATED: %s (record %d)\n", what, position);
    std::abort();
}

void require(bool ok, const char* what, int position = -1)
{
    if (!ok)
        violated(what, position);
}

// The file the loader reads: one name per process, written for every input
// and removed after the load, since libFuzzer ends the process without
// running destructors.
class ConfigFile
{
public:
    ConfigFile()
    {
        char name[] = "/tmp/config_loader_fuzz-XXXXXX.xml";
        const int fd = mkstemps(name, 4);
        if (fd < 0) {
            std::perror("mkstemps");
            std::abort();
        }
        close(fd);
        path_ = name;
    }
    void remove() const { std::remove(path_.c_str()); }

    const std::string& write(const uint8_t* data, size_t size)
    {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
            std::perror("config file");
            std::abort();
        }
        return path_;
    }

private:
    std::string path_;
};

// What a load starts from at every start of the driver in a fresh process,
// so that each input is judged on its own and a saved crash replays alone.
void resetTables()
{
    resetConfigTables();
    clearSessionPlans();
    gLogger.init("MQTT_Client", OrvikLogger::Error);
}

const char* attrOr(const XMLElement* el, const char* name, const char* fallback)
{
    const char* v = el->Attribute(name);
    return v ? v : fallback;
}

// The elements the loader should have taken, from our own parse.
struct Expected {
    bool tagsSection = false;
    std::vector<const XMLElement*> brokers, sessions, tags;
};

std::vector<const XMLElement*> children(const XMLElement* list, const char* name, size_t cap)
{
    std::vector<const XMLElement*> out;
    for (const XMLElement* el = list ? list->FirstChildElement(name) : nullptr; el && out.size() < cap;
         el = el->NextSiblingElement(name))
        out.push_back(el);
    return out;
}

Expected expectedFrom(const tinyxml2::XMLDocument& doc)
{
    Expected e;
    const XMLElement* options = doc.Error() ? nullptr : doc.FirstChildElement("Options");
    if (options == nullptr)
        return e;
    e.brokers = children(options->FirstChildElement("BrokerList"), "Broker", kMaxBrokers);
    e.sessions = children(options->FirstChildElement("SessionList"), "Session", kMaxSessions);
    e.tagsSection = options->FirstChildElement("Tags") != nullptr;
    e.tags = children(options->FirstChildElement("Tags"), "Tag", kMaxTags);
    return e;
}

// A resolved position: the first loaded record with the name, or -1 when no
// loaded record has it.
template <typename NameAt>
void checkResolved(int position, const std::string& name, int count, NameAt nameAt, const char* what, int owner)
{
    require(position >= -1 && position < count, what, owner);
    const int end = position < 0 ? count : position;
    for (int i = 0; i < end; ++i)
        require(nameAt(i) != name, what, owner);
    if (position >= 0)
        require(nameAt(position) == name, what, owner);
}

bool terminatedWithin(const char* buffer, size_t capacity) { return std::memchr(buffer, '\0', capacity) != nullptr; }

// A fixed buffer holds the first capacity - 1 bytes of the attribute.
void checkCapped(const char* buffer, size_t capacity, const char* attribute, const char* what, int k)
{
    require(terminatedWithin(buffer, capacity), what, k);
    const std::string full(attribute);
    require(full.compare(0, capacity - 1, buffer) == 0, what, k);
}

void checkBrokers(const Expected& e)
{
    require(brokerCount() >= 0 && brokerCount() <= kMaxBrokers, "broker count within capacity");
    require(brokerCount() == static_cast<int>(e.brokers.size()), "broker count as in the file");
    for (int b = 0; b < brokerCount(); ++b)
        require(g_brokers[b].name == attrOr(e.brokers[b], "Name", ""), "broker name as in the file", b);
}

// The primary first, then backups in table order. A primary that is itself
// a SECONDARY naming its own name comes again among the backups.
void checkChain(int s)
{
    const std::vector<int> chain = sessionBrokerChain(s);
    const int primary = g_sessions[s].brokerIndex;
    require(chain.empty() == (primary < 0), "chain exists exactly with a primary", s);
    if (chain.empty())
        return;
    require(chain.front() == primary, "chain starts at the primary", s);
    for (size_t i = 1; i < chain.size(); ++i) {
        const int b = chain[i];
        require(b >= 0 && b < brokerCount(), "chain position in range", s);
        require(i == 1 || chain[i - 1] < b, "backups in table order, each once", s);
        require(g_brokers[b].role == "SECONDARY" && g_brokers[b].enable != 0
                && g_brokers[b].failoverOf == g_brokers[primary].name,
            "backups are enabled secondaries of the primary", s);
    }
}

void checkSessions(const Expected& e)
{
    require(sessionCount() >= 0 && sessionCount() <= kMaxSessions, "session count within capacity");
    require(sessionCount() == static_cast<int>(e.sessions.size()), "session count as in the file");
    const auto brokerName = [](int i) { return g_brokers[i].name; };
    for (int s = 0; s < sessionCount(); ++s) {
        const MqttSessionInfo& info = g_sessions[s];
        require(info.index == s, "session index is its position", s);
        require(info.name == attrOr(e.sessions[s], "Name", ""), "session name as in the file", s);
        require(info.broker == attrOr(e.sessions[s], "Broker", ""), "session broker as in the file", s);
        checkResolved(info.brokerIndex, info.broker, brokerCount(), brokerName, "session's primary broker", s);
        require(info.publishMode >= 0 && info.publishMode <= 2, "publish mode corrected", s);
        require(info.publishInterval >= 1, "publish interval corrected", s);
        require(!info.connected.load() && info.client.load() == nullptr, "session starts unconnected", s);
        checkChain(s);
    }
}

void checkTags(const Expected& e)
{
    require(tagCount() >= 0 && tagCount() <= kMaxTags, "tag count within capacity");
    require(tagCount() == static_cast<int>(e.tags.size()), "tag count as in the file");
    const auto sessionName = [](int i) { return g_sessions[i].name; };
    const uint8_t quality = static_cast<uint8_t>(g_DefaultQuality & 0xFF);
    for (int k = 0; k < tagCount(); ++k) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        const char* session = attrOr(e.tags[k], "Session", "");
        checkCapped(t.name, sizeof t.name, attrOr(e.tags[k], "Name", ""), "tag name capped and terminated", k);
        checkCapped(t.jsonPath, sizeof t.jsonPath, attrOr(e.tags[k], "JSONPath", ""), "tag path capped", k);
        checkCapped(t.session, sizeof t.session, session, "tag session capped and terminated", k);
        checkResolved(t.sessionIndex, session, sessionCount(), sessionName, "tag's session", k);
        require(loadTagQuality(t) == quality, "tag starts with the default quality", k);
        const double init = t.initValue;
        const double value = loadTagValue(t), last = loadLastValue(t);
        require(std::memcmp(&value, &init, sizeof init) == 0 && std::memcmp(&last, &init, sizeof init) == 0,
            "tag starts at its initial value", k);
    }
}

void checkPlanTemplate(const SessionPlan& plan, int s)
{
    if (!plan.hasTemplate)
        return;
    const JsonTemplate& t = plan.payload;
    require(t.texts.size() == t.slots.size() + 1, "template texts around every slot", s);
    for (int slot : t.slots) {
        require(slot >= 0 && slot < tagCount(), "template slot in range", s);
        require(g_mqttTagArr[slot].sessionIndex == s, "template slot is the session's tag", s);
    }
}

void checkPlans(const Expected& e)
{
    const std::shared_ptr<const SessionPlans> plans = currentSessionPlans();
    if (!e.tagsSection) {
        require(plans == nullptr, "no plans without a Tags section");
        return;
    }
    require(plans != nullptr, "plans after a load with tags");
    require(plans->tagCount == tagCount(), "plans built for the loaded tags");
    require(static_cast<int>(plans->sessions.size()) == sessionCount(), "one plan per session");
    size_t planned = 0;
    for (int s = 0; s < sessionCount(); ++s) {
        const SessionPlan& plan = plans->sessions[s];
        require(plan.segments.size() == plan.tags.size() && plan.keyPaths.size() == plan.tags.size(),
            "plan entries per tag", s);
        for (size_t i = 0; i < plan.tags.size(); ++i) {
            const int k = plan.tags[i];
            require(k >= 0 && k < tagCount(), "plan tag in range", s);
            require(i == 0 || plan.tags[i - 1] < k, "plan tags ascending", s);
            require(g_mqttTagArr[k].sessionIndex == s, "plan tag belongs to the session", s);
        }
        planned += plan.tags.size();
        checkPlanTemplate(plan, s);
    }
    size_t bound = 0;
    for (int k = 0; k < tagCount(); ++k)
        bound += g_mqttTagArr[k].sessionIndex >= 0 ? 1 : 0;
    require(planned == bound, "every bound tag is planned once");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ConfigFile file;
    resetTables();
    loadConfiguration(file.write(data, size));
    file.remove();

    tinyxml2::XMLDocument doc;
    doc.Parse(reinterpret_cast<const char*>(data), size);
    const Expected e = expectedFrom(doc);
    checkBrokers(e);
    checkSessions(e);
    checkTags(e);
    checkPlans(e);
    return 0;
}
