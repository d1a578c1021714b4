// A driver configuration as XML text from a few calls:
//
//   ConfigBuilder c;
//   c.broker("B", port, "ReconnectInterval=\"1\"");
//   c.session("s", "SUB", "B", "t/in");
//   c.tag("v", "s", "JSONPath=\"v\"");
//   startDriver(c.text(), 1);
//
// Each call adds one element with the attributes it names and `extra` (more
// attributes, written as they would be in the file) in the order given, so
// a tag's index is its position among the tag() calls.
#pragma once

#include <string>

namespace testcommon
{

class ConfigBuilder
{
public:
    // Attributes of <Drv> (empty: no <Drv> element).
    ConfigBuilder& drv(const std::string& attributes)
    {
        drv_ = attributes;
        return *this;
    }
    // Attributes of <Defaults> (empty: no <Defaults> element).
    ConfigBuilder& defaults(const std::string& attributes)
    {
        defaults_ = attributes;
        return *this;
    }
    // A broker on 127.0.0.1.
    ConfigBuilder& broker(const std::string& name, int port, const std::string& extra = "")
    {
        brokers_ += "<Broker Name=\"" + name + "\" Host=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\""
            + spaced(extra) + "/>";
        return *this;
    }
    ConfigBuilder& session(const std::string& name, const std::string& direction, const std::string& broker,
        const std::string& topic, const std::string& extra = "")
    {
        sessions_ += "<Session Name=\"" + name + "\" Direction=\"" + direction + "\" Broker=\"" + broker + "\" Topic=\""
            + topic + "\"" + spaced(extra) + "/>";
        return *this;
    }
    ConfigBuilder& tag(const std::string& name, const std::string& session, const std::string& extra = "")
    {
        tags_ += "<Tag Name=\"" + name + "\" Session=\"" + session + "\"" + spaced(extra) + "/>";
        return *this;
    }

    std::string text() const
    {
        std::string xml = "<Options>";
        if (!drv_.empty())
            xml += "<Drv " + drv_ + "/>";
        if (!defaults_.empty())
            xml += "<Defaults " + defaults_ + "/>";
        return xml + "<BrokerList>" + brokers_ + "</BrokerList><SessionList>" + sessions_ + "</SessionList><Tags>"
            + tags_ + "</Tags></Options>";
    }

private:
    static std::string spaced(const std::string& extra) { return extra.empty() ? "" : " " + extra; }

    std::string drv_;
    std::string defaults_;
    std::string brokers_;
    std::string sessions_;
    std::string tags_;
};

} // namespace testcommon
