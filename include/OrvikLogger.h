/*
 * Logging interface of the host platform (libOrvikLogger.so).
 *
 * Every line that passes the logger's level goes to standard error as one
 * write, so lines from concurrent threads never interleave. All members may
 * be called from any thread at any time, init included; the logger never
 * calls back into its caller.
 */
#ifndef ORVIK_LOGGER_H
#define ORVIK_LOGGER_H

#include <string>

namespace OrvikLogger
{

enum Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class Logger
{
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /* Names the logger and lets through lines of `level` and above. Before
     * the first init a logger passes Info and above under an empty name. */
    void init(const std::string& name, Level level);

    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    /* Guarded by a lock inside the library: init may race with output. */
    std::string m_name;
};

} // namespace OrvikLogger

#endif /* ORVIK_LOGGER_H */
