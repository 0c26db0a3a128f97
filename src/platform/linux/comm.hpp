// The mapping between a DCB and a terminal's settings, apart from any
// terminal: a pty keeps neither data bits nor parity, so the mapping is also
// checked on its own.
#pragma once

#include <windows.h>

#include <termios.h>

namespace koplatform {

// Whether a terminal can carry the DCB's line settings.
bool dcb_valid(const DCB &dcb);
// The DCB that the settings describe.
DCB dcb_from_line(const termios &line);
// `line` with what a valid DCB describes set from it, and every other bit as it was.
termios line_with_dcb(termios line, const DCB &dcb);

} // namespace koplatform
