/*
 * Asks the locale for its decimal point and converts text with strtod.
 */
#include "payload/NumberText.h"

#include <langinfo.h>

#include <cstdlib>

bool decimalPointIsDot()
{
    const char* point = nl_langinfo(RADIXCHAR);
    return point != nullptr && point[0] == '.' && point[1] == '\0';
}

bool parseNumberText(const char* text, double& out)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod also returns 0 on failure; only the end pointer tells.
    if (end == text)
        return false;
    out = value;
    return true;
}
