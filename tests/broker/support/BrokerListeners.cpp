/*
 * Extends a broker's options with further listeners and access rules before it starts. Each
 * function appends configuration lines, and those that write a file put it in the caller's
 * directory, which must last as long as the broker may read it. The add...Listener functions
 * return the port that a client has to use.
 */
#include "support/BrokerListeners.h"

#include <unistd.h>

#include <stdexcept>

namespace brokertest
{

namespace
{

// Mosquitto applies these lines to the listener named last, so they must directly follow that
// listener's own lines.
void addCertificate(BrokerOptions& options, const CertFiles& server)
{
    options.extraConfig.push_back("certfile " + server.cert);
    options.extraConfig.push_back("keyfile " + server.key);
}

// The broker is always the build machine's own mosquitto.
std::string dynamicSecurityPlugin()
{
    // Debian's multiarch directories come first, then the plain one; the first readable plugin
    // wins.
    for (const char* dir : { "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib" }) {
        const std::string path = std::string(dir) + "/mosquitto_dynamic_security.so";
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    throw std::runtime_error("mosquitto_dynamic_security.so not found");
}

} // namespace

int addTlsListener(BrokerOptions& options, const CertFiles& server)
{
    const int port = freeLoopbackPort();
    options.extraConfig.push_back("listener " + std::to_string(port) + " 127.0.0.1");
    addCertificate(options, server);
    return port;
}

// A null `server` gives plain WebSockets, otherwise they run over TLS.
int addWebSocketListener(BrokerOptions& options, const CertFiles* server)
{
    const int port = freeLoopbackPort();
    options.extraConfig.push_back("listener " + std::to_string(port) + " 127.0.0.1");
    options.extraConfig.push_back("protocol websockets");
    if (server != nullptr)
        addCertificate(options, *server);
    return port;
}

void addAclFile(BrokerOptions& options, const TempDir& dir, const std::string& rules)
{
    const std::string path = dir.file("acl");
    writeTextFile(path, rules);
    options.extraConfig.push_back("acl_file " + path);
}

void addDynamicSecurity(BrokerOptions& options, const TempDir& dir, const std::string& user,
    const std::string& password, const std::string& deniedFilter)
{
    const std::string path = dir.file("dynsec.json");
    const CommandResult made
        = runCommand({ "mosquitto_ctrl", "dynsec", "init", path, user, password }, std::chrono::seconds(20));
    std::string json = readTextFile(path);
    // The file holds one role (the account's); its ACL list gets a deny
    // rule ahead of its own entries, with a priority above theirs.
    const size_t acls = json.find("\"acls\"");
    // A missing "acls" key carries npos through, so one check below covers both searches.
    const size_t open = acls == std::string::npos ? acls : json.find('[', acls);
    if (made.exitCode != 0 || open == std::string::npos)
        throw std::runtime_error("mosquitto_ctrl dynsec init failed: " + made.output);
    // The new rule lands right behind the bracket and ends in a comma, so the list must already
    // hold an entry. The filter goes in unescaped and must not contain quotes or backslashes.
    json.insert(open + 1,
        "{\"acltype\":\"subscribePattern\",\"topic\":\"" + deniedFilter + "\",\"priority\":10,\"allow\":false},");
    writeTextFile(path, json);
    options.extraConfig.push_back("plugin " + dynamicSecurityPlugin());
    options.extraConfig.push_back("plugin_opt_config_file " + path);
}

} // namespace brokertest
