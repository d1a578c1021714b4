#include "TlsFiles.h"

#include "RegularFile.h"

std::string unusableTlsFile(const ResolvedTls& tls)
{
    const struct {
        const char* attribute;
        const std::string& path;
    } files[] = {
        { "CaCert", tls.caCert },
        { "ClientCert", tls.clientCert },
        { "ClientKey", tls.clientKey },
    };
    for (const auto& f : files) {
        std::string why;
        // A missing or unreadable file is left to the library, which fails
        // the connection at once and says so.
        if (!f.path.empty() && !regularFileReadable(f.path, why) && why == kNotRegularFile)
            return std::string(f.attribute) + " '" + f.path + "' is " + why;
    }
    return "";
}
