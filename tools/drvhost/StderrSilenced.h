// Standard error pointed at /dev/null for a scope.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Points standard error at /dev/null for its lifetime. The loader
// re-initialises the logger from the file's <Drv> element, so a level set
// beforehand cannot keep its lines out of the tool's output.
class StderrSilenced
{
public:
    StderrSilenced()
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (sink >= 0) {
            dup2(sink, STDERR_FILENO);
            close(sink);
        }
    }
    ~StderrSilenced()
    {
        if (saved_ < 0)
            return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StderrSilenced(const StderrSilenced&) = delete;
    StderrSilenced& operator=(const StderrSilenced&) = delete;

private:
    int saved_ = -1;
};
