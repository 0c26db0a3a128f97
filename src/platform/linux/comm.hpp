// The mapping between a DCB and a terminal's settings, apart from any
// terminal: a pty keeps neither data bits nor parity, so the mapping is also
// checked on its own.
#pragma once

#include <windows.h>

#include <termios.h>

namespace koplatform {

// Whether a terminal can carry the DCB's line settings.
bool dcb_valid(const DCB &dcb);
// The DCB that the settings describe. A rate that termios has no code for
// (speed code BOTHER) is not in `line`: it reads as 0 here, and GetCommState
// takes it from the terminal (line_rate).
DCB dcb_from_line(const termios &line);
// `line` with what a valid DCB describes set from it, and every other bit as
// it was. The speed changes only where termios has a code for the rate (0 is
// B0); any other rate is set on the terminal itself (set_line_rate).
termios line_with_dcb(termios line, const DCB &dcb);
bool rate_has_code(DWORD rate);

// The terminal's output rate as the kernel holds it, by number (0 for B0 or
// on failure).
DWORD line_rate(int fd);
// Sets the terminal to `rate` by number (speed code BOTHER), the input rate
// with it where it follows the output; false with errno on failure.
bool set_line_rate(int fd, DWORD rate);

} // namespace koplatform
