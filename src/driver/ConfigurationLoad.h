// Loading a configuration for one start of the driver.
#pragma once

#include <string>

// Drops the session plans of the previous load, fills the global tables from
// the file at `path` and, when the file held a whole load, compiles the
// session plans from the new tables. The plans are dropped first because a
// reader judges a plan only by the tag count, which a load passes through
// again. The caller holds g_configLock exclusively whenever host threads may
// be running. Initialisation thread, or a tool's or test's main thread.
void loadConfiguration(const std::string& path);
