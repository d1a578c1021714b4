/*
 * Sends standard error to the end of a log file by replacing its descriptor.
 */
#include "LogTail.h"

#include <algorithm>
#include <cstring>

namespace drvrun
{

bool redirectStderrTo(const std::string& file, std::streamoff& start, std::string& error)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open log file '" + file + "': " + std::strerror(errno);
        return false;
    }
    start = std::max<std::streamoff>(lseek(fd, 0, SEEK_END), 0);
    // Text still buffered must reach the old target before the descriptor changes.
    std::fflush(stderr);
    dup2(fd, STDERR_FILENO);
    close(fd);
    return true;
}

} // namespace drvrun
