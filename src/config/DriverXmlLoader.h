// Loads the driver's XML configuration file into the global tables.
#pragma once

#include <string>

// Tolerant: a missing attribute takes its default, a missing section is
// logged and leaves its table empty. Only the initialisation thread calls it,
// before any session thread of the start exists. True when the file was read
// as far as its <Tags> section, so the tables hold a whole load.
bool loadDriverXML(const std::string& path);

// Logger level for a Drv LogLevel value: 1→1, 2→0, 3→2, 4→3, else 1.
int loggerLevelFor(int logLevel);
