// The two attribute readers of the configuration loader.
#pragma once

#include <string>

namespace tinyxml2
{
class XMLElement;
}

// Integer attribute: absent or empty gives `def`; otherwise converted as atoi
// does (leading white space, optional sign, digits up to the first other
// character; no number gives 0). A number outside the 32-bit range is clamped
// to it instead of overflowing.
int attrInt(const tinyxml2::XMLElement* el, const char* name, int def);

// Text attribute: absent gives `def`; present gives the value verbatim, even
// when empty.
std::string attrStr(const tinyxml2::XMLElement* el, const char* name, const std::string& def);

// The atoi-like conversion of attrInt, exposed for its own tests.
int parseClampedInt(const char* text);
