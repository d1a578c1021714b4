/*
 * Brings the soak's surroundings up and down, writes the driver's configuration and tells when the
 * sessions are ready or back. config() needs the port of the broker that SetUp started, and
 * resolveTags() looks its tags up in the driver's global tag array, so the driver must have loaded
 * that configuration first. Both build tag names the same way, such as "s3_seq", and must change
 * together. Around a fault, snapshot() gives the counts that awaitReconnected() later compares
 * with.
 */
#include "SoakFixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "config/MqttGlobals.h"
#include "support/Process.h"

namespace soak
{

void Soak::SetUp()
{
    // First of all: later threads and children share the namespace.
    net_ = std::make_unique<NetFault>();
    if (net_->isolated())
        ASSERT_TRUE(net_->ready()) << net_->error();
    else
        std::printf("no private network namespace (%s): the run has no silent cuts\n", net_->error().c_str());
    BrokerOptions bo;
    bo.persistent = true;
    // An outage of a minute queues about 1200 messages per session.
    bo.extraConfig = { "max_queued_messages 20000" };
    broker_ = std::make_unique<MosquittoBroker>(bo);
    ASSERT_TRUE(broker_->isRunning()) << broker_->lastError();
    for (int i = 0; i < kSubSessions; ++i)
        ledgers_[i].setTopic("soak/in/" + std::to_string(i));
}

// The order matters. Host threads call into the driver, so they are joined before it stops, and
// the log is saved after that, so that it covers the stop as well. The broker outlives its
// clients, and the namespace goes last. A test that ran to its end has stopped the threads
// already; the second stop then finds empty vectors and nothing joinable.
void Soak::TearDown()
{
    stopHostThreads();
    stopDriver();
    keepLog();
    DriverFixture::TearDown();
    feeders_.stop();
    observer_.destroy();
    broker_.reset();
    net_.reset();
}

// MQTT_SOAK_LOG names a file that receives the driver's whole log.
void Soak::keepLog() const
{
    const char* path = std::getenv("MQTT_SOAK_LOG");
    if (path == nullptr || *path == '\0' || !log_)
        return;
    std::ofstream(path) << log_->text();
}

std::string Soak::config() const
{
    std::string sessions, tags;
    for (int i = 0; i < kSubSessions; ++i) {
        const std::string n = "s" + std::to_string(i);
        sessions += "<Session Name=\"" + n + "\" ClientId=\"soak-" + n
            + "\" Broker=\"B\" Direction=\"SUB\" "
              "Topic=\"soak/in/"
            + std::to_string(i) + "\" QoS=\"1\" CleanSession=\"0\" MaxQueueSize=\"5000\"/>";
        for (int t = 0; t < kSubTags; ++t)
            tags += "<Tag Name=\"" + n + "_" + kSubPaths[t] + "\" Session=\"" + n + "\" JSONPath=\"" + kSubPaths[t]
                + "\"/>";
    }
    // pubMode() spreads the publish modes by index: p0 to p14 use mode 0, p15 to p19 mode 1 and
    // p20 to p24 mode 2.
    for (int i = 0; i < kPubSessions; ++i) {
        const std::string n = "p" + std::to_string(i);
        sessions += "<Session Name=\"" + n + "\" ClientId=\"soak-" + n
            + "\" Broker=\"B\" Direction=\"PUB\" "
              "Topic=\"soak/out/"
            + std::to_string(i) + "\" QoS=\"1\" CleanSession=\"0\" PublishMode=\"" + std::to_string(pubMode(i))
            + "\" PublishInterval=\"1\"/>";
        for (int t = 0; t < kPubTags; ++t)
            tags += "<Tag Name=\"" + n + "_" + kPubPaths[t] + "\" Session=\"" + n + "\" JSONPath=\"" + kPubPaths[t]
                + "\"/>";
    }
    // MQTT_SOAK_LOGLEVEL 2 logs every message the sessions receive.
    const char* level = std::getenv("MQTT_SOAK_LOGLEVEL");
    const std::string drv = level != nullptr && *level != '\0' ? "<Drv LogLevel=\"" + std::string(level) + "\"/>" : "";
    return "<Options>" + drv + "<BrokerList><Broker Name=\"B\" Host=\"127.0.0.1\" Port=\""
        + std::to_string(broker_->port()) + "\" KeepAlive=\"" + std::to_string(kKeepAliveS) + "\" ReconnectInterval=\""
        + std::to_string(kReconnectS) + "\"/></BrokerList><SessionList>" + sessions + "</SessionList><Tags>" + tags
        + "</Tags></Options>";
}

// A linear scan that gives -1 for an unknown name, which is why the indices are looked up once and
// kept rather than searched for on each call.
int Soak::tagIndex(const std::string& name)
{
    for (int k = 0; k < tagCount(); ++k)
        if (name == g_mqttTagArr[k].name)
            return k;
    return -1;
}

void Soak::resolveTags()
{
    for (int i = 0; i < kSubSessions; ++i)
        for (int t = 0; t < kSubTags; ++t)
            subTags_[i][t] = tagIndex("s" + std::to_string(i) + "_" + kSubPaths[t]);
    for (int i = 0; i < kPubSessions; ++i)
        for (int t = 0; t < kPubTags; ++t)
            pubTags_[i][t] = tagIndex("p" + std::to_string(i) + "_" + kPubPaths[t]);
}

// The broker logs each subscription it granted; numbers sent before the
// driver's session existed at the broker would be nobody's.
bool Soak::subscriptionsInPlace() const
{
    const std::string log = broker_->logText();
    // For session 1 the text sought is "soak-s1 1 soak/in/1": client id, granted QoS, topic. The
    // space after the id keeps s1 from matching s10.
    for (int i = 0; i < kSubSessions; ++i)
        if (log.find("soak-s" + std::to_string(i) + " 1 soak/in/" + std::to_string(i)) == std::string::npos)
            return false;
    return true;
}

uint64_t Soak::totalConnects()
{
    uint64_t n = 0;
    for (int s = 0; s < kSessions; ++s)
        n += connects(s);
    return n;
}

// Lost counts when `lost` is true, connect counts otherwise. The counters are read one after
// another, so the array is no single instant across sessions.
std::array<uint64_t, kSessions> Soak::snapshot(bool lost)
{
    std::array<uint64_t, kSessions> v {};
    for (int s = 0; s < kSessions; ++s)
        v[s] = lost ? g_sessions[s].lostCount.load() : connects(s);
    return v;
}

// Every session connected anew since `before`; the names of those that
// were not within the bound, empty when all were.
std::string Soak::awaitReconnected(const std::array<uint64_t, kSessions>& before)
{
    // Both halves are needed. A session that has not noticed the fault yet still says connected,
    // and one that came back and dropped again has a higher count but no connection. With 3
    // connects before, it takes 4 or more and a live connection.
    auto back = [&](int s) { return g_sessions[s].connected.load() && connects(s) > before[s]; };
    waitUntil(
        [&] {
            for (int s = 0; s < kSessions; ++s)
                if (!back(s))
                    return false;
            return true;
        },
        kRecoverBound);
    // Checked afresh after the wait, so a session that returned just past the bound is not named.
    std::string missing;
    for (int s = 0; s < kSessions; ++s)
        if (!back(s))
            missing += g_sessions[s].name + " ";
    return missing;
}

} // namespace soak
