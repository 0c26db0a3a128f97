// The mapping between a DCB and a terminal's settings, apart from any
// terminal: a pty keeps neither data bits nor parity and has no modem lines,
// so the mapping is also checked on its own.
#pragma once

#include <windows.h>

#include <termios.h>

#include <optional>

namespace koplatform {

// Whether a terminal can carry every DCB member that has an effect; what it
// cannot honour (DSR flow control, DTR handshake, RTS toggle, one half of
// CTS/RTS handshake, limits other than the kernel's, ...) is refused.
bool dcb_valid(const DCB &dcb);
// The DCB that the settings and the modem lines (TIOCM_DTR, TIOCM_RTS;
// nothing for a line without them) describe. A rate that termios has no
// code for (speed code BOTHER) is not in `line`: it reads as 0 here, and
// GetCommState takes it from the terminal (line_rate).
DCB dcb_from_line(const termios &line, std::optional<int> modem);
// `line` with what a valid DCB describes set from it, and every other bit as
// it was. The speed changes only where termios has a code for the rate (0 is
// B0); any other rate is set on the terminal itself (set_line_rate).
termios line_with_dcb(termios line, const DCB &dcb);
bool rate_has_code(DWORD rate);

// The modem lines that a DCB raises and lowers; those under handshake are
// the kernel's to drive.
struct ModemChange {
  int raise = 0;
  int lower = 0;
};
ModemChange modem_change(const DCB &dcb);

// The terminal's output rate as the kernel holds it, by number (0 for B0 or
// on failure).
DWORD line_rate(int fd);
// Sets the terminal to `rate` by number (speed code BOTHER), the input rate
// with it where it follows the output; false with errno on failure.
bool set_line_rate(int fd, DWORD rate);
// The terminal's modem lines; nothing for one that has none (a pty).
std::optional<int> modem_lines(int fd);
// Raises and lowers modem lines; true on a line that has none. False with
// errno on failure.
bool change_modem_lines(int fd, const ModemChange &change);

} // namespace koplatform
