// What is written to standard error (where the logger writes) while a piece
// of a test runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "TextLines.h"

namespace testcommon
{

// Captures standard error while `fn` runs. Not nestable: gtest holds one
// capture at a time.
template <typename Fn> std::string captureStderr(Fn&& fn)
{
    testing::internal::CaptureStderr();
    std::forward<Fn>(fn)();
    return testing::internal::GetCapturedStderr();
}

// The same, split into lines.
template <typename Fn> std::vector<std::string> captureStderrLines(Fn&& fn)
{
    return linesOf(captureStderr(std::forward<Fn>(fn)));
}

} // namespace testcommon
