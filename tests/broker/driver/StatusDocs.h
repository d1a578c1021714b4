// Shared parts of the status topic's broker tests: the configuration, the
// schema check of tests/npm and the collection of every document received.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "common/MiniJson.h"
#include "support/MosquittoBroker.h"
#include "support/Process.h"
#include "support/TestClient.h"

namespace statustest
{

using namespace brokertest;
using namespace drivertest;
using namespace std::chrono_literals;

// Runs the schema check of tests/npm on the documents, one per line.
inline CommandResult validateDocuments(const std::vector<std::string>& docs)
{
    TempDir dir("statusdocs");
    std::string lines;
    for (const std::string& d : docs)
        lines += d + "\n";
    writeTextFile(dir.file("docs.jsonl"), lines);
    return runCommand({ "node", STATUS_VALIDATOR_PATH, STATUS_SCHEMA_PATH, dir.file("docs.jsonl") }, 60s);
}

inline minijson::Value parsed(const std::string& text)
{
    minijson::Value v;
    std::string error;
    EXPECT_TRUE(minijson::parse(text, v, &error)) << error << "\n" << text;
    return v;
}

inline std::string localHostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

inline const std::string kStatusDrv = "<Drv StatusTopic=\"gw/1\" StatusSession=\"plant\" StatusInterval=\"1\" "
                                      "SummaryInterval=\"1\"/>";

// A publishing session "plant" (mode 0, topic out/p, one tag at "v") that
// carries the status, and a subscribing session "mirror" (topic in/m, tag at
// "v", queue bound 2).
inline std::string statusConfig(int port, const std::string& drv = kStatusDrv)
{
    return "<Options>" + drv + "<BrokerList>" + brokerXml("B", port)
        + "</BrokerList><SessionList>"
          "<Session Name=\"plant\" Direction=\"PUB\" Broker=\"B\" Topic=\"out/p\" QoS=\"1\" PublishMode=\"0\"/>"
          "<Session Name=\"mirror\" Direction=\"SUB\" Broker=\"B\" Topic=\"in/m\" QoS=\"1\" MaxQueueSize=\"2\"/>"
          "</SessionList><Tags><Tag Name=\"out\" Session=\"plant\" JSONPath=\"v\"/>"
          "<Tag Name=\"in\" Session=\"mirror\" JSONPath=\"v\"/></Tags></Options>";
}

// Every document seen on the status topics, for the schema check at the end.
class StatusDocs
{
public:
    void add(const std::vector<ReceivedMessage>& messages)
    {
        for (const ReceivedMessage& m : messages)
            docs_.push_back(m.payload);
    }
    void add(const ReceivedMessage& m) { docs_.push_back(m.payload); }
    void expectAllValid() const
    {
        ASSERT_FALSE(docs_.empty());
        const CommandResult r = validateDocuments(docs_);
        EXPECT_EQ(r.exitCode, 0) << r.output << "(run tools/install-deps.sh for tests/npm)";
        EXPECT_NE(
            r.output.find("validated " + std::to_string(docs_.size()) + " documents, 0 invalid"), std::string::npos)
            << r.output;
    }

private:
    std::vector<std::string> docs_;
};

// The retained state as a subscriber that arrives now sees it.
inline std::optional<ReceivedMessage> retainedState(const MosquittoBroker& broker)
{
    TestClient late;
    if (!late.connect(broker.uri(), "late") || !late.subscribe("gw/1/state", 1))
        return std::nullopt;
    return late.waitForTopic("gw/1/state", 3s);
}

inline void expectHeader(const minijson::Value& doc, pid_t pid)
{
    EXPECT_EQ(doc["driver"].text, "MQTT_Client");
    EXPECT_EQ(doc["version"].text, "1.0.0");
    EXPECT_EQ(doc["host"].text, localHostName());
    EXPECT_EQ(doc["pid"].asUnsigned(), static_cast<uint64_t>(pid));
    ASSERT_EQ(doc["sessions"].items.size(), 2u);
    EXPECT_EQ(doc["sessions"][0]["name"].text, "plant");
    EXPECT_EQ(doc["sessions"][1]["name"].text, "mirror");
}

} // namespace statustest
