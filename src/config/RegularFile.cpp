/*
 * Opens a path first and judges the open descriptor afterwards, so the type check and the later
 * reads concern the same file; the other two functions build on openRegularFile.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char* const kNotRegularFile = "not a regular file";

int openRegularFile(const std::string& path, std::string& why)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer. It changes nothing for a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = kNotRegularFile;
        close(fd);
        return -1;
    }
    // loadRegularXmlFile relies on this: an empty reason after a failure means the parser rejected
    // the content.
    why.clear();
    return fd;
}

bool regularFileReadable(const std::string& path, std::string& why)
{
    const int fd = openRegularFile(path, why);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool loadRegularXmlFile(const std::string& path, tinyxml2::XMLDocument& doc, std::string& why)
{
    const int fd = openRegularFile(path, why);
    if (fd < 0)
        return false;
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        why = std::strerror(errno);
        // A failed fdopen leaves the descriptor with the caller, so it is closed here.
        close(fd);
        return false;
    }
    const tinyxml2::XMLError rc = doc.LoadFile(file);
    // Closes the descriptor too, since the stream took it over.
    std::fclose(file);
    return rc == tinyxml2::XML_SUCCESS;
}
