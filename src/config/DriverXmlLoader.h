// Loads the driver's XML configuration file into the global tables.
#pragma once

#include <cstdint>
#include <string>

// Tolerant: a missing attribute takes its default, a missing section is
// logged and leaves its table empty. Only the initialisation thread calls it,
// before any session thread of the start exists. True when the file was read
// as far as its <Tags> section, so the tables hold a whole load.
bool loadDriverXML(const std::string& path);

// Logger level for a Drv LogLevel value: 1→1, 2→0, 3→2, 4→3, else 1.
int loggerLevelFor(int logLevel);

// How many times a configuration has been loaded (or tried) in this process.
// Tag positions mean other tags after every load; state kept per tag
// position elsewhere (the not-found throttle) starts again when it changes.
uint64_t configLoadCount();
