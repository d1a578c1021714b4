// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/StderrCapture.h"
#include "common/TempFiles.h"
#include "common/TextLines.h"

namespace testsupport
{

using testcommon::captureStderr;
using testcommon::countOf;
using testcommon::TempFile;

// Bytes as printable text, other bytes as \xNN, for failure messages.
inline std::string describe(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        shown += buf;
    }
    return shown;
}

} // namespace testsupport
