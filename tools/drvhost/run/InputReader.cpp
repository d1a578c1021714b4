/*
 * Removes one UTF-8 character: its continuation bytes, then its first byte.
 */
#include "InputReader.h"

namespace drvrun
{

void popLastChar(std::string& s)
{
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80)
        s.pop_back();
    if (!s.empty())
        s.pop_back();
}

} // namespace drvrun
