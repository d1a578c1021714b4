#include "Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace drvrun
{

std::string defaultDriverPath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./libmqtt_driver.so";
    const std::string exe(buf, static_cast<size_t>(n));
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    // In the build folder the plug-in sits beside drvhost; installed, drvhost
    // is in bin/ and the plug-in in the library folder next to it.
    for (const char* rel : { "", "../" DRVHOST_LIBDIR "/", "../lib/" }) {
        const std::string candidate = dir + rel + "libmqtt_driver.so";
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return dir + "libmqtt_driver.so";
}

template <typename Fn> bool findEntry(void* lib, const char* name, Fn& fn, std::string& error)
{
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (fn != nullptr)
        return true;
    error = std::string("the plug-in has no entry point '") + name + "'";
    return false;
}

bool openPlugin(std::string path, Plugin& p, std::string& error)
{
    // Without a slash dlopen would search the library path, not the folder
    // the user means.
    if (path.find('/') == std::string::npos)
        path = "./" + path;
    p.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.lib == nullptr) {
        error = "cannot load driver '" + path + "': " + dlerror();
        return false;
    }
    if (findEntry(p.lib, "create", p.create, error) && findEntry(p.lib, "destroy", p.destroy, error)
        && findEntry(p.lib, "resetDriver", p.reset, error)) {
        p.status = reinterpret_cast<StatusFn>(dlsym(p.lib, "mqttDriverStatus"));
        return true;
    }
    dlclose(p.lib);
    p.lib = nullptr;
    return false;
}

} // namespace drvrun
