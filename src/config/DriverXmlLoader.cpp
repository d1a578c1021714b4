/*
 * Reads the XML configuration into the global tables in order of dependence: driver settings and
 * defaults, then brokers, sessions and tags, because sessions look up brokers by name and tags
 * look up sessions. Each table is filled the same way: its count goes to 0, a record is completed,
 * and the count is raised to make it visible. Brokers and sessions that break a wire limit keep
 * their position but are disabled. Elements beyond a table's capacity are counted and logged.
 */
#include "DriverXmlLoader.h"

#include <tinyxml2.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "ConfigLimits.h"
#include "MqttGlobals.h"
#include "NameLookup.h"
#include "RegularFile.h"
#include "SessionWords.h"
#include "TagValue.h"
#include "TlsResolution.h"
#include "XmlAttributes.h"

using tinyxml2::XMLElement;

static std::atomic<uint64_t> g_configLoads { 0 };

uint64_t configLoadCount() { return g_configLoads.load(); }

int loggerLevelFor(int logLevel)
{
    switch (logLevel) {
    case 2:
        return 0;
    case 3:
        return 2;
    case 4:
        return 3;
    // Takes 1 and every number outside 2 to 4, so a Drv without LogLevel gets logger level 1.
    default:
        return 1;
    }
}

static void loadDrv(const XMLElement* drv)
{
    // g_logLevel keeps the number from the file while the logger gets the mapped one: LogLevel 3
    // is stored as 3 and sets logger level 2.
    g_logLevel = attrInt(drv, "LogLevel", 1);
    const int level = loggerLevelFor(g_logLevel);
    g_drvName = attrStr(drv, "name", "");
    g_drvType = attrStr(drv, "type", "");
    g_loggingEnable = attrInt(drv, "FileLogging", 0);
    g_DefaultQuality = attrInt(drv, "DefaultQuality", 0);
    // Has to follow the reading of the type, which names the logger. Lines logged earlier in the
    // load go out under the logger's previous name and level.
    initDriverLogger(
        g_drvType.empty() ? std::string("MQTT_Client") : g_drvType, static_cast<OrvikLogger::Level>(level));
    // The LogLevel printed here is the mapped level, not the number in the file.
    gLogger.info("LogLevel : %d, DriverType = %s, DefaultQuality : %d", level, g_drvType.c_str(), g_DefaultQuality);
    StatusSettings& st = g_status;
    st.topic = attrStr(drv, "StatusTopic", "");
    st.sessionName = attrStr(drv, "StatusSession", "");
    // An absent interval keeps the value already in g_status, which loadDriverXML() has just reset
    // to the initial StatusSettings.
    st.intervalS = attrInt(drv, "StatusInterval", st.intervalS);
    st.summaryMinutes = attrInt(drv, "SummaryInterval", st.summaryMinutes);
}

// The session that carries the status topic, once the sessions are loaded.
static void resolveStatusSession()
{
    StatusSettings& st = g_status;
    if (st.topic.empty())
        return;
    // Without a StatusSession the first session carries the topic; -1 stands for an empty session
    // table and ends in the warning below.
    st.sessionIndex = st.sessionName.empty() ? (sessionCount() > 0 ? 0 : -1) : findSessionIndex(st.sessionName);
    if (st.sessionIndex < 0) {
        gLogger.warn("[Status] StatusSession '%s' names no session — no status topic", st.sessionName.c_str());
        return;
    }
    const MqttSessionInfo& s = g_sessions[st.sessionIndex];
    gLogger.info("[Status] topic '%s' through session '%s', counters every %d s", st.stateTopic().c_str(),
        s.name.c_str(), st.intervalS > 0 ? st.intervalS : 0);
    if (!s.lastWillTopic.empty())
        gLogger.warn("[Status] session '%s' carries the status topic: its last will '%s' is replaced by the status "
                     "will",
            s.name.c_str(), s.lastWillTopic.c_str());
}

// An absent attribute keeps the value already in g_defaults, so a partial <Defaults> changes only
// what it names. Nothing here resets g_defaults first: values of an earlier load stay unless
// resetConfigTables() ran in between. Brokers and sessions copy these values while they are
// filled, so a later change does not reach them.
static void loadDefaults(const XMLElement* el)
{
    MqttDefaults& d = g_defaults;
    d.qos = attrInt(el, "QoS", d.qos);
    d.retain = attrInt(el, "Retain", d.retain);
    d.cleanSession = attrInt(el, "CleanSession", d.cleanSession);
    d.sessionExpiryInterval = attrInt(el, "SessionExpiryInterval", d.sessionExpiryInterval);
    d.keepAlive = attrInt(el, "KeepAlive", d.keepAlive);
    d.reconnectInterval = attrInt(el, "ReconnectInterval", d.reconnectInterval);
    d.offlineBuffer = attrInt(el, "OfflineBuffer", d.offlineBuffer);
    d.maxQueueSize = attrInt(el, "MaxQueueSize", d.maxQueueSize);
    d.orderedDelivery = attrInt(el, "OrderedDelivery", d.orderedDelivery);
    d.payloadType = attrStr(el, "PayloadType", d.payloadType);
    d.publishMode = attrInt(el, "PublishMode", d.publishMode);
    d.publishInterval = attrInt(el, "PublishInterval", d.publishInterval);
    d.precision = attrInt(el, "Precision", d.precision);
    d.offline.bufferSize = attrInt(el, "OfflineBufferSize", d.offline.bufferSize);
    d.offline.spoolDir = attrStr(el, "OfflineSpoolDir", d.offline.spoolDir);
    d.offline.timestampKey = attrStr(el, "TimestampKey", d.offline.timestampKey);
}

// Assigns each field below whether or not its attribute is present, so a record reused from an
// earlier load does not keep the old broker's values in them. Only KeepAlive and ReconnectInterval
// fall back to <Defaults>; the others have fixed fallbacks.
static void fillBroker(MqttBrokerInfo& b, const XMLElement* el)
{
    b.name = attrStr(el, "Name", "");
    // A backup broker has to state its role: sessionBrokerChain() adds only brokers marked
    // SECONDARY whose FailoverOf names the primary.
    b.role = attrStr(el, "Role", "PRIMARY");
    b.failoverOf = attrStr(el, "FailoverOf", "");
    b.host = attrStr(el, "Host", "");
    b.port = attrInt(el, "Port", 1883);
    b.wsPort = attrInt(el, "WsPort", 0);
    b.wsPath = attrStr(el, "WsPath", "");
    b.tlsEnable = attrInt(el, "TLSEnable", 0);
    b.caCert = attrStr(el, "CaCert", "");
    b.clientCert = attrStr(el, "ClientCert", "");
    b.clientKey = attrStr(el, "ClientKey", "");
    b.clientKeyPassword = attrStr(el, "ClientKeyPassword", "");
    b.keepAlive = attrInt(el, "KeepAlive", g_defaults.keepAlive);
    b.reconnectInterval = attrInt(el, "ReconnectInterval", g_defaults.reconnectInterval);
    b.enable = attrInt(el, "Enable", 1);
    b.protocolVersion = attrInt(el, "ProtocolVersion", 4);
    b.transport = attrStr(el, "Transport", "");
}

// A table is full: the elements after `last` are not loaded, and the log says
// how many that is.
static void warnDropped(const XMLElement* last, const char* name, int capacity)
{
    // Counting starts after the last loaded element, so a list that exactly fills the table gives
    // 0 and no warning, while three further elements give 3.
    int dropped = 0;
    for (const XMLElement* el = last->NextSiblingElement(name); el; el = el->NextSiblingElement(name))
        ++dropped;
    if (dropped > 0)
        gLogger.warn("%d %s elements past the first %d are dropped", dropped, name, capacity);
}

// A broker the wire cannot serve is kept in the table, so that names still
// resolve, but disabled: no session connects through it.
static void refuseUnusableBroker(MqttBrokerInfo& b)
{
    const std::string why = brokerRefusal(b);
    if (why.empty())
        return;
    gLogger.error("Broker '%s' refused: %s", b.name.c_str(), why.c_str());
    // sessionIdleReason() then answers BrokerDisabled for an enabled session with this primary,
    // and sessionBrokerChain() passes over the broker as a secondary.
    b.enable = 0;
}

static void loadBrokers(const XMLElement* list)
{
    int n = 0;
    const XMLElement* last = nullptr;
    for (const XMLElement* el = list->FirstChildElement("Broker"); el && n < kMaxBrokers;
         el = el->NextSiblingElement("Broker")) {
        MqttBrokerInfo& b = g_brokers[n];
        fillBroker(b, el);
        // Must follow fillBroker(), which sets enable from the file, and precede the count, so
        // that no reader of a count sees a refused broker still enabled.
        refuseUnusableBroker(b);
        gLogger.info("Broker[%d]: name=%s role=%s host=%s port=%d tls=%d keepAlive=%d reconnect=%d enable=%d", n,
            b.name.c_str(), b.role.c_str(), b.host.c_str(), b.port, b.tlsEnable, b.keepAlive, b.reconnectInterval,
            b.enable);
        // The new count is also the next free position. It is raised after the log line, which
        // still needs the old n.
        g_brokerCount.store(++n, std::memory_order_release);
        last = el;
    }
    // A full table means the loop ran at least once, so last is not null here.
    if (n == kMaxBrokers)
        warnDropped(last, "Broker", kMaxBrokers);
}

// Copies the session's settings, taking the delivery, publishing and offline ones from <Defaults>
// where the element is silent. The broker table is not needed yet; the broker is only a name until
// resetSessionRuntime() looks it up.
static void fillSessionConfig(MqttSessionInfo& s, const XMLElement* el)
{
    const MqttDefaults& d = g_defaults;
    s.name = attrStr(el, "Name", "");
    s.topic = attrStr(el, "Topic", "");
    s.direction = attrStr(el, "Direction", "SUB");
    s.broker = attrStr(el, "Broker", "");
    s.clientId = attrStr(el, "ClientId", "");
    s.username = attrStr(el, "Username", "");
    s.password = attrStr(el, "Password", "");
    s.qos = attrInt(el, "QoS", d.qos);
    s.retain = attrInt(el, "Retain", d.retain);
    s.payloadType = attrStr(el, "PayloadType", d.payloadType);
    resolveSessionWords(s);
    s.sparkplug.groupId = attrStr(el, "GroupId", "");
    s.sparkplug.edgeNodeId = attrStr(el, "EdgeNodeId", "");
    s.sparkplug.primaryHostId = attrStr(el, "PrimaryHostId", "");
    s.cleanSession = attrInt(el, "CleanSession", d.cleanSession);
    s.sessionExpiryInterval = attrInt(el, "SessionExpiryInterval", d.sessionExpiryInterval);
    s.lastWillTopic = attrStr(el, "LastWillTopic", "");
    s.lastWillPayload = attrStr(el, "LastWillPayload", "");
    s.lastWillQos = attrInt(el, "LastWillQos", 0);
    s.lastWillRetain = attrInt(el, "LastWillRetain", 0);
    s.offlineBuffer = attrInt(el, "OfflineBuffer", d.offlineBuffer);
    s.maxQueueSize = attrInt(el, "MaxQueueSize", d.maxQueueSize);
    s.maxPayloadSize = attrInt(el, "MaxPayloadSize", 0);
    s.orderedDelivery = attrInt(el, "OrderedDelivery", d.orderedDelivery);
    // The fallback is -1 where a broker's is 0, so a session that says nothing about TLS can be
    // told from one that sets 0.
    s.tlsEnable = attrInt(el, "TLSEnable", -1);
    s.caCert = attrStr(el, "CaCert", "");
    s.clientCert = attrStr(el, "ClientCert", "");
    s.clientKey = attrStr(el, "ClientKey", "");
    s.clientKeyPassword = attrStr(el, "ClientKeyPassword", "");
    s.enable = attrInt(el, "Enable", 1);
    s.publishMode = attrInt(el, "PublishMode", d.publishMode);
    s.publishInterval = attrInt(el, "PublishInterval", d.publishInterval);
    s.offline.bufferSize = attrInt(el, "OfflineBufferSize", d.offline.bufferSize);
    s.offline.spoolDir = attrStr(el, "OfflineSpoolDir", d.offline.spoolDir);
    s.offline.timestampKey = attrStr(el, "TimestampKey", d.offline.timestampKey);
    // These checks run on the final value, which may have come from <Defaults>, so the
    // replacements are fixed numbers: a PublishMode of 7 becomes 1 and a PublishInterval of 0
    // becomes 5.
    if (s.publishMode < 0 || s.publishMode > 2)
        s.publishMode = 1;
    if (s.publishInterval < 1)
        s.publishInterval = 5;
    // 17 digits give every double back; more would only add noise digits.
    s.precision = attrInt(el, "Precision", d.precision);
    // A value out of range is replaced by the default precision, not moved to the nearest bound.
    if (s.precision < 1 || s.precision > kMaxPrecision)
        s.precision = kDefaultPrecision;
}

// Clears what an earlier run left behind, as the records are reused from load to load. No session
// thread may be running. The client pointer is only set to null, not released, so its object has
// to be dealt with before the load.
static void resetSessionRuntime(MqttSessionInfo& s, int position)
{
    s.index = position;
    // Needs the broker table loaded and s.broker filled. The index stays fixed until the next
    // load, and a negative one means that no broker has that name.
    s.brokerIndex = findBrokerIndex(s.broker);
    s.client.store(nullptr);
    s.connected.store(false);
    s.attemptUsesTls.store(false);
    s.lastPublishMs = 0;
    s.publishCount.store(0);
    s.subscribeCount.store(0);
    s.receiveCount.store(0);
    s.lostCount.store(0);
    s.connectCount.store(0);
    s.counters.clear();
}

// A session whose texts MQTT cannot carry is kept, so that its tags still
// resolve, but gets no thread.
static void refuseUnusableSession(MqttSessionInfo& s)
{
    const std::string why = sessionRefusal(s);
    if (why.empty())
        return;
    gLogger.error("Session '%s' refused: %s", s.name.c_str(), why.c_str());
    // sessionIdleReason() checks this flag first, so it answers Disabled whatever the state of the
    // broker.
    s.enable = 0;
}

static void loadSessions(const XMLElement* list)
{
    int n = 0;
    const XMLElement* last = nullptr;
    for (const XMLElement* el = list->FirstChildElement("Session"); el && n < kMaxSessions;
         el = el->NextSiblingElement("Session")) {
        MqttSessionInfo& s = g_sessions[n];
        fillSessionConfig(s, el);
        resetSessionRuntime(s, n);
        // Must come after fillSessionConfig(), which would otherwise set enable back to the value
        // in the file.
        refuseUnusableSession(s);
        // An unknown broker leaves enable as it is; the negative index is what makes
        // sessionIdleReason() answer NoBroker for an enabled session.
        if (s.brokerIndex < 0)
            gLogger.warn("Session '%s' references unknown broker '%s'", s.name.c_str(), s.broker.c_str());
        // The user name and password are not printed; keep them out when adding fields to this
        // line.
        gLogger.info("Session[%d]: name=%s dir=%s broker=%s topic=%s clientId=%s qos=%d retain=%d payload=%s tls=%d "
                     "publishMode=%d publishInterval=%d enable=%d",
            n, s.name.c_str(), s.direction.c_str(), s.broker.c_str(), s.topic.c_str(), s.clientId.c_str(), s.qos,
            s.retain, s.payloadType.c_str(), s.tlsEnable, s.publishMode, s.publishInterval, s.enable);
        g_sessionCount.store(++n, std::memory_order_release);
        last = el;
    }
    if (n == kMaxSessions)
        warnDropped(last, "Session", kMaxSessions);
}

// Zero-fills the record. The value fields may be read by host threads at any
// time, so they are cleared with whole-field atomic stores; the rest is only
// ever read by threads that cannot overlap a load.
static void clearTagRecord(MqttTagInfo& t)
{
    // Zeroes only the bytes in front of data. A field placed there is covered without further
    // work; one placed from data onwards needs its own atomic store below.
    std::memset(static_cast<void*>(&t), 0, offsetof(MqttTagInfo, data));
    storeFreshTagData(t, 0.0, 0);
    storeLastValue(t, 0.0);
}

// Copies as much as fits and ends it with a zero byte: with a capacity of 8, "temperature" is
// stored as "tempera". The capacity must be at least 1, because capacity - 1 would wrap at 0. The
// cut is by bytes and may fall inside a multi-byte character.
static void copyCapped(char* dst, size_t capacity, const std::string& src)
{
    const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

static void fillTag(MqttTagInfo& t, const XMLElement* el, const std::string& sessionName)
{
    copyCapped(t.name, sizeof t.name, attrStr(el, "Name", ""));
    copyCapped(t.jsonPath, sizeof t.jsonPath, attrStr(el, "JSONPath", ""));
    copyCapped(t.session, sizeof t.session, sessionName);
    t.byteOffset = attrInt(el, "ByteOffset", 0);
    t.length = attrInt(el, "Length", 0);
    t.type = attrInt(el, "Type", 1);
    // atof() reads the leading number and gives 0 if there is none: "12abc" becomes 12 and "abc"
    // becomes 0.
    t.initValue = std::atof(attrStr(el, "Init", "0").c_str());
    // Looks up the full name from the file, not t.session, which copyCapped() may have shortened.
    t.sessionIndex = findSessionIndex(sessionName);
    // Until a value is stored later, the tag shows its initial value, the default quality and the
    // time of the load. These go through the store functions because host threads may be reading
    // the fields.
    storeTagValue(t, t.initValue);
    // Only the low eight bits are kept, so a DefaultQuality of 320 is stored as 64.
    storeTagQuality(t, static_cast<uint8_t>(g_DefaultQuality & 0xFF));
    storeTagTimestamp(t, mqttGetTime());
    storeLastValue(t, t.initValue);
}

static void loadTags(const XMLElement* list)
{
    int n = 0;
    const XMLElement* last = nullptr;
    for (const XMLElement* el = list->FirstChildElement("Tag"); el && n < kMaxTags;
         el = el->NextSiblingElement("Tag")) {
        MqttTagInfo& t = g_mqttTagArr[n];
        const std::string sessionName = attrStr(el, "Session", "");
        // Comes before fillTag(), whose values it would otherwise wipe.
        clearTagRecord(t);
        fillTag(t, el, sessionName);
        // The tag is kept with its negative session index, so the positions of the tags after it
        // do not shift.
        if (t.sessionIndex < 0)
            gLogger.warn("Tag '%s' references unknown session '%s'", t.name, sessionName.c_str());
        gLogger.debug("Tag[%d]: name=%s session=%s(idx=%d) jsonPath=%s byteOffset=%d length=%d type=%d init=%.6g", n,
            t.name, t.session, t.sessionIndex, t.jsonPath, t.byteOffset, t.length, t.type, t.initValue);
        g_mqttTagCount.store(++n, std::memory_order_release);
        last = el;
    }
    if (n == kMaxTags)
        warnDropped(last, "Tag", kMaxTags);
}

// A false result can leave different states behind. If the file cannot be read or has no
// <Options>, the table counts are untouched; if <Tags> is missing, brokers and sessions are
// already the new ones and the tag table is empty.
bool loadDriverXML(const std::string& path)
{
    gLogger.info("Config file = %s", path.c_str());
    // Raised before the file is opened, so a failed attempt counts as well.
    g_configLoads.fetch_add(1);
    // Reset even if the file has no <Drv>, so a status topic from an earlier load does not live
    // on.
    g_status = StatusSettings {};
    tinyxml2::XMLDocument doc;
    std::string why;
    if (!loadRegularXmlFile(path, doc, why)) {
        // A missing or unreadable file is reported by the line below alone;
        // a FIFO or device is named, since it is refused without being read.
        if (why == kNotRegularFile)
            gLogger.error("Config file '%s' is %s", path.c_str(), why.c_str());
        gLogger.error("Failed to load XML file");
        return false;
    }
    gLogger.info("XML File Loaded Successfully");
    const XMLElement* options = doc.FirstChildElement("Options");
    if (options == nullptr) {
        gLogger.error("Missing <Options>");
        return false;
    }
    // Comes first so that the logger has its name and level before the tables log their records.
    if (const XMLElement* drv = options->FirstChildElement("Drv"))
        loadDrv(drv);
    if (const XMLElement* defaults = options->FirstChildElement("Defaults"))
        loadDefaults(defaults);

    // Hides the old records from anyone who reads the count while they are rewritten, and leaves
    // the table empty if the list is missing.
    g_brokerCount.store(0, std::memory_order_release);
    if (const XMLElement* brokers = options->FirstChildElement("BrokerList"))
        loadBrokers(brokers);
    else
        gLogger.error("Missing <BrokerList>");

    g_sessionCount.store(0, std::memory_order_release);
    if (const XMLElement* sessions = options->FirstChildElement("SessionList"))
        loadSessions(sessions);
    else
        gLogger.error("Missing <SessionList>");
    logUnreadableCertificates();
    // Needs the session table, and runs before the <Tags> check, so the status session is resolved
    // even if that check fails the load.
    resolveStatusSession();

    g_mqttTagCount.store(0, std::memory_order_release);
    const XMLElement* tags = options->FirstChildElement("Tags");
    // This is the one list whose absence fails the load; the other two are only logged. An empty
    // <Tags> element passes and gives 0 tags.
    if (tags == nullptr) {
        gLogger.error("Missing <Tags>");
        return false;
    }
    loadTags(tags);
    // The broker and session totals include disabled and refused records, since these stay in the
    // tables.
    gLogger.info("Total Brokers  Loaded = %d", brokerCount());
    gLogger.info("Total Sessions Loaded = %d", sessionCount());
    gLogger.info("Total Tags     Loaded = %d", tagCount());
    return true;
}
