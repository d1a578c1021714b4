// Usage: driver_host_runner PLUGIN CONFIG
// Loads the plug-in, starts it on CONFIG and runs until SIGTERM or SIGINT,
// then stops and destroys the driver and exits 0. Writes "ready" to standard
// output once start has returned.
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "HostIDDriver.h"

static volatile std::sig_atomic_t g_stop = 0;

static void onSignal(int) { g_stop = 1; }

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN CONFIG\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto create = reinterpret_cast<IDDriverCreateFn>(dlsym(lib, "create"));
    auto destroy = reinterpret_cast<IDDriverDestroyFn>(dlsym(lib, "destroy"));
    if (create == nullptr || destroy == nullptr)
        return 2;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    IDDriver* driver = create();
    driver->start(argv[2]);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 600 * 20 && !g_stop; ++i) // at most ten minutes
        usleep(50 * 1000);
    destroy(driver);
    dlclose(lib);
    return 0;
}
