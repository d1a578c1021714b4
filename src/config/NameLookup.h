// Names from the configuration turned into table positions.
#pragma once

#include <string>

// Position of the first broker/session whose name equals `name` exactly, or -1.
int findBrokerIndex(const std::string& name);
int findSessionIndex(const std::string& name);
