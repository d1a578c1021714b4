#include "RawInput.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace drvrun
{

// Saved by the main thread before raw mode; read by the watchdog when it
// ends the process, which is after the main thread has stopped writing it.
termios g_savedTermios {};
std::atomic<bool> g_termiosChanged { false };

void restoreTerminal()
{
    if (g_termiosChanged.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTermios);
}

// No canonical mode and no echo: the prompt line is drawn by the screen, so
// keys must reach the tool one by one. Ctrl-C still raises SIGINT.
bool enterRawInput()
{
    if (tcgetattr(STDIN_FILENO, &g_savedTermios) != 0)
        return false;
    termios raw = g_savedTermios;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return false;
    g_termiosChanged = true;
    return true;
}

} // namespace drvrun
