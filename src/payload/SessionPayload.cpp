#include "SessionPayload.h"

#include <cstdio>

#include "config/MqttGlobals.h"
#include "config/TagValue.h"
#include "JsonNode.h"
#include "JsonPath.h"

static std::string rawPayload(int sessionIndex, int tags)
{
    for (int k = 0; k < tags; ++k) {
        if (g_mqttTagArr[k].sessionIndex != sessionIndex)
            continue;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6g", loadTagValue(g_mqttTagArr[k]));
        return buf;
    }
    return std::string();
}

static std::string jsonPayload(int sessionIndex, int tags)
{
    JNode root;
    for (int k = 0; k < tags; ++k) {
        const MqttTagInfo& t = g_mqttTagArr[k];
        if (t.sessionIndex != sessionIndex)
            continue;
        const std::vector<std::string> segments = splitJsonPath(t.jsonPath);
        if (segments.empty())
            continue;
        jnodeInsert(root, segments, loadTagValue(t));
    }
    return jnodeSerialize(root);
}

std::string buildSessionPayload(int sessionIndex)
{
    const int tags = tagCount();
    if (g_sessions[sessionIndex].payloadType == "RAW")
        return rawPayload(sessionIndex, tags);
    return jsonPayload(sessionIndex, tags);
}
