// The terminal's input mode while `drvhost run` edits the prompt line itself.
#pragma once

namespace drvrun
{

// No canonical mode and no echo; false when standard input refuses it.
bool enterRawInput();
// Puts the saved mode back, once; safe from the watchdog thread.
void restoreTerminal();

} // namespace drvrun
