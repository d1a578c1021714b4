// Shared fixture of the configuration and payload tests.
//
// The driver keeps its configuration in process-wide tables, so every test
// starts from, and leaves behind, the state that the library has right after
// it is loaded. Tests run on the gtest main thread only; no driver thread
// exists while they touch the tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/DriverXmlLoader.h"
#include "config/MqttGlobals.h"
#include "config/SessionWords.h"
#include "config/TagValue.h"
#include "driver/ConfigurationLoad.h"
#include "payload/SessionPlans.h"

namespace cfgtest
{

// Puts every global of the configuration back to its value at library load.
inline void resetDriverGlobals()
{
    clearSessionPlans();
    resetConfigTables();
    for (MqttBrokerInfo& b : g_brokers)
        b = MqttBrokerInfo {};
    // Session records hold a mutex and atomics and cannot be assigned; no
    // thread holds the mutex here, so the record is rebuilt in place.
    for (MqttSessionInfo& s : g_sessions) {
        s.~MqttSessionInfo();
        new (&s) MqttSessionInfo();
    }
    std::memset(static_cast<void*>(g_mqttTagArr), 0, sizeof g_mqttTagArr);
    g_filename.clear();
    MQTTdrvrunning.store(false);
    gLogger.init("MQTT_Client", OrvikLogger::Info);
}

// The lines the logger wrote, without their line breaks.
inline std::vector<std::string> logLines(const std::string& log)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The logger ends each line with the message exactly; the prefix before it is
// the logger's own business.
inline int lineEndingWith(const std::vector<std::string>& lines, const std::string& message)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (endsWith(lines[i], message))
            return static_cast<int>(i);
    return -1;
}

inline bool hasLine(const std::string& log, const std::string& message)
{
    return lineEndingWith(logLines(log), message) >= 0;
}

// Each line of `log` ends with the message at the same position of
// `expected`, and there are no other lines.
inline void expectLogSequence(const std::string& log, const std::vector<std::string>& expected)
{
    const std::vector<std::string> lines = logLines(log);
    ASSERT_EQ(lines.size(), expected.size()) << log;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(endsWith(lines[i], expected[i]))
            << "line " << i << ": '" << lines[i] << "'\nwanted end: '" << expected[i] << "'";
}

inline std::string options(const std::string& body) { return "<Options>" + body + "</Options>"; }

class ConfigFixture : public ::testing::Test
{
protected:
    void SetUp() override { resetDriverGlobals(); }
    void TearDown() override { resetDriverGlobals(); }

    // Writes `xml` to a temporary file, loads it and gives back the log.
    std::string loadXml(const std::string& xml)
    {
        testsupport::TempFile file(xml);
        lastPath_ = file.path();
        return testsupport::captureStderr([&] { loadConfiguration(file.path()); });
    }

    // The path of the file that the last loadXml call loaded.
    const std::string& lastPath() const { return lastPath_; }

    // Appends a session record as the loader would leave it.
    int addSession(
        const std::string& name, const std::string& payloadType = "JSON", const std::string& direction = "PUB")
    {
        const int n = g_sessionCount.load();
        MqttSessionInfo& s = g_sessions[n];
        s.name = name;
        s.payloadType = payloadType;
        s.direction = direction;
        resolveSessionWords(s);
        s.index = n;
        g_sessionCount.store(n + 1);
        return n;
    }

    // Appends a tag of session `sessionIndex` holding `value`.
    int addTag(int sessionIndex, const std::string& jsonPath, double value)
    {
        const int n = g_mqttTagCount.load();
        MqttTagInfo& t = g_mqttTagArr[n];
        std::memset(static_cast<void*>(&t), 0, sizeof t);
        std::snprintf(t.name, sizeof t.name, "tag%d", n);
        std::snprintf(t.jsonPath, sizeof t.jsonPath, "%s", jsonPath.c_str());
        t.sessionIndex = sessionIndex;
        t.initValue = value;
        storeTagValue(t, value);
        storeLastValue(t, value);
        g_mqttTagCount.store(n + 1);
        return n;
    }

    // Appends a broker record with the fields a broker chain looks at.
    int addBroker(const std::string& name, const std::string& role = "PRIMARY", const std::string& failoverOf = "",
        int enable = 1)
    {
        const int n = g_brokerCount.load();
        MqttBrokerInfo& b = g_brokers[n];
        b.name = name;
        b.role = role;
        b.failoverOf = failoverOf;
        b.enable = enable;
        g_brokerCount.store(n + 1);
        return n;
    }

private:
    std::string lastPath_;
};

} // namespace cfgtest
