// Serial port settings over termios and the modem lines. A DCB describes the
// line: speed, data bits, parity and its checking, stop bits, flow control
// and its characters, DTR and RTS. SetCommState changes exactly the termios
// bits behind those members and leaves every other one as it is, so that
// setting the DCB read at open gives back the original termios; what a
// terminal cannot do is refused before anything changes.
#include "comm.hpp"

#include "errors.hpp"
#include "guard.hpp"
#include "serial_line.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

namespace koplatform {
namespace {

struct Speed {
  DWORD rate;
  speed_t code;
};
constexpr Speed speeds[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};
static_assert(std::size(speeds) == 31, "every rate that termios names, B0 (hang up) as rate 0");

// Any other rate is the kernel's own number in its termios2 record, with the
// speed code BOTHER. <asm/termbits.h>, which declares that record, cannot be
// included beside <termios.h>; its layout is fixed by the kernel's ABI.
struct KernelLine {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(KernelLine) == 44, "struct termios2");
constexpr unsigned long get_kernel_line = _IOR('T', 0x2A, KernelLine);
constexpr unsigned long set_kernel_line = _IOW('T', 0x2B, KernelLine);
constexpr tcflag_t speed_code_bits = CBAUD;
constexpr tcflag_t other_rate_code = 0010000;
constexpr int input_code_shift = 16;

constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
constexpr BYTE smallest_size = 5;
static_assert(std::size(sizes) == 4, "5 to 8 data bits");

// The line discipline sends XOFF (or lowers RTS) when fewer than 128 bytes of
// its buffer are free and XON once no more than 128 are in use: the only
// limits that input flow control can have here.
constexpr WORD kernel_xon_limit = 128;
constexpr WORD kernel_xoff_limit = 128;

// What becomes of a byte with a parity error when INPCK checks: dropped,
// marked, or (neither) read as NUL.
constexpr tcflag_t faulty_byte_bits = IGNPAR | PARMRK;

tcflag_t with(tcflag_t flags, tcflag_t bits, bool on) { return on ? (flags | bits) : (flags & ~bits); }

const Speed *speed_of_rate(DWORD rate) {
  const auto found = std::find_if(std::begin(speeds), std::end(speeds), [&](const Speed &s) { return s.rate == rate; });
  return found != std::end(speeds) ? found : nullptr;
}

DWORD rate_of_code(speed_t code) {
  const auto found = std::find_if(std::begin(speeds), std::end(speeds), [&](const Speed &s) { return s.code == code; });
  return found != std::end(speeds) ? found->rate : 0;
}

BYTE parity_of(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) {
    return NOPARITY;
  }
  const bool odd = (cflag & PARODD) != 0;
  if ((cflag & CMSPAR) != 0) {
    return odd ? MARKPARITY : SPACEPARITY;
  }
  return odd ? ODDPARITY : EVENPARITY;
}

// No parity only clears PARENB: the sense bits mean nothing without it and
// stay as they were.
tcflag_t with_parity(tcflag_t cflag, BYTE parity) {
  if (parity == NOPARITY) {
    return cflag & ~PARENB;
  }
  cflag |= PARENB;
  cflag = with(cflag, PARODD, parity == ODDPARITY || parity == MARKPARITY);
  return with(cflag, CMSPAR, parity == MARKPARITY || parity == SPACEPARITY);
}

// The terminal behind a serial call's handle, with its record argument
// checked: empty (and the last error set) for a missing record, a bad handle
// or a file that is no terminal.
struct SerialPort {
  std::shared_ptr<File> file; // holds the line
  SerialLine *line = nullptr;
  explicit operator bool() const { return line != nullptr; }
};

SerialPort serial_port(HANDLE handle, const void *record) {
  if (record == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return {};
  }
  auto file = handle_get_as<File>(handle);
  if (!file) {
    return {};
  }
  auto *line = dynamic_cast<SerialLine *>(&file->flavour());
  if (line == nullptr) {
    fail(ERROR_INVALID_FUNCTION);
    return {};
  }
  return {std::move(file), line};
}

} // namespace

// Every rate is valid: the named ones go by their code, the others by number.
// The line is always binary, and EofChar and EvtChar mean nothing to it:
// those members are not looked at.
bool dcb_valid(const DCB &dcb) {
  const bool framing = dcb.ByteSize >= smallest_size && dcb.ByteSize < smallest_size + std::size(sizes) &&
                       dcb.Parity <= SPACEPARITY && dcb.StopBits <= TWOSTOPBITS &&
                       // One and a half stop bits go with 5 data bits only, two with any other size.
                       (dcb.StopBits == ONESTOPBIT || (dcb.StopBits == ONE5STOPBITS) == (dcb.ByteSize == smallest_size));
  // CRTSCTS is both halves of the handshake: CTS holds the output, RTS the
  // input. DSR and DTR take no part in a terminal's flow control.
  const bool handshake = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
  const bool modem = (dcb.fOutxCtsFlow != 0) == handshake && dcb.fOutxDsrFlow == 0 && dcb.fDsrSensitivity == 0 &&
                     dcb.fDtrControl <= DTR_CONTROL_ENABLE && dcb.fRtsControl != RTS_CONTROL_TOGGLE;
  // The kernel goes on sending after its XOFF, at its own limits.
  const bool input_flow = (dcb.fInX == 0 && !handshake) ||
                          (dcb.XonLim == kernel_xon_limit && dcb.XoffLim == kernel_xoff_limit &&
                           (dcb.fInX == 0 || dcb.fTXContinueOnXoff != 0));
  // A faulty byte can become NUL, no other character.
  const bool error_char = dcb.fParity == 0 || dcb.fErrorChar == 0 || dcb.ErrorChar == 0;
  return framing && modem && input_flow && error_char && dcb.fNull == 0 && dcb.fAbortOnError == 0 &&
         dcb.XonChar != dcb.XoffChar;
}

DCB dcb_from_line(const termios &line, std::optional<int> modem) {
  const bool handshake = (line.c_cflag & CRTSCTS) != 0;
  // A line without modem lines reads as Windows leaves DTR and RTS: on.
  const auto raised = [&modem](int bit) { return !modem || (*modem & bit) != 0; };
  DCB state{};
  state.DCBlength = sizeof(DCB);
  state.BaudRate = rate_of_code(cfgetospeed(&line));
  state.fBinary = 1;
  state.fParity = (line.c_iflag & INPCK) != 0;
  state.fOutxCtsFlow = handshake;
  state.fDtrControl = raised(TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  state.fTXContinueOnXoff = 1;
  state.fOutX = (line.c_iflag & IXON) != 0;
  state.fInX = (line.c_iflag & IXOFF) != 0;
  state.fErrorChar = state.fParity != 0 && (line.c_iflag & faulty_byte_bits) == 0;
  state.fRtsControl = handshake ? RTS_CONTROL_HANDSHAKE
                      : raised(TIOCM_RTS) ? RTS_CONTROL_ENABLE
                                         : RTS_CONTROL_DISABLE;
  state.XonLim = kernel_xon_limit;
  state.XoffLim = kernel_xoff_limit;
  const tcflag_t size = line.c_cflag & CSIZE;
  state.ByteSize = static_cast<BYTE>(smallest_size + (std::find(std::begin(sizes), std::end(sizes), size) - sizes));
  state.Parity = parity_of(line.c_cflag);
  // Two stop bits with five data bits are one and a half on the wire.
  state.StopBits = (line.c_cflag & CSTOPB) == 0 ? ONESTOPBIT : size == CS5 ? ONE5STOPBITS : TWOSTOPBITS;
  state.XonChar = static_cast<char>(line.c_cc[VSTART]);
  state.XoffChar = static_cast<char>(line.c_cc[VSTOP]);
  return state;
}

bool rate_has_code(DWORD rate) { return speed_of_rate(rate) != nullptr; }

DWORD line_rate(int fd) {
  KernelLine line{};
  return ioctl(fd, get_kernel_line, &line) == 0 ? line.c_ospeed : 0;
}

bool set_line_rate(int fd, DWORD rate) {
  KernelLine line{};
  if (ioctl(fd, get_kernel_line, &line) != 0) {
    return false;
  }
  line.c_cflag = (line.c_cflag & ~speed_code_bits) | other_rate_code;
  line.c_ospeed = rate;
  // An input code of 0 means "as the output"; the number then follows too.
  if (((line.c_cflag >> input_code_shift) & speed_code_bits) == 0) {
    line.c_ispeed = rate;
  }
  return ioctl(fd, set_kernel_line, &line) == 0;
}

termios line_with_dcb(termios line, const DCB &dcb) {
  if (const Speed *speed = speed_of_rate(dcb.BaudRate)) {
    // The input speed moves with the output speed, unless it is 0 ("the
    // same as the output speed"), a setting of its own that a DCB does not
    // describe. B0 is no input speed: the input follows it by itself.
    if (speed->code != B0 && cfgetispeed(&line) == cfgetospeed(&line)) {
      cfsetispeed(&line, speed->code);
    }
    cfsetospeed(&line, speed->code);
  }
  line.c_cflag = (line.c_cflag & ~CSIZE) | sizes[dcb.ByteSize - smallest_size];
  line.c_cflag = with_parity(line.c_cflag, dcb.Parity);
  line.c_cflag = with(line.c_cflag, CSTOPB, dcb.StopBits != ONESTOPBIT);
  line.c_cflag = with(line.c_cflag, CRTSCTS, dcb.fRtsControl == RTS_CONTROL_HANDSHAKE);
  line.c_iflag = with(line.c_iflag, INPCK, dcb.fParity != 0);
  if (dcb.fParity != 0 && dcb.fErrorChar != 0) {
    line.c_iflag &= ~faulty_byte_bits;
  } else if (dcb.fParity != 0 && (line.c_iflag & faulty_byte_bits) == 0) {
    // Windows passes a faulty byte on; a terminal can only drop, mark or
    // zero it. Marking would change good bytes (0xff doubles): it is dropped.
    line.c_iflag |= IGNPAR;
  }
  line.c_iflag = with(line.c_iflag, IXON, dcb.fOutX != 0);
  line.c_iflag = with(line.c_iflag, IXOFF, dcb.fInX != 0);
  line.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  line.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  return line;
}

ModemChange modem_change(const DCB &dcb) {
  ModemChange change;
  (dcb.fDtrControl == DTR_CONTROL_ENABLE ? change.raise : change.lower) |= TIOCM_DTR;
  if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
    (dcb.fRtsControl == RTS_CONTROL_ENABLE ? change.raise : change.lower) |= TIOCM_RTS;
  }
  return change;
}

std::optional<int> modem_lines(int fd) {
  int lines = 0;
  return ioctl(fd, TIOCMGET, &lines) == 0 ? std::optional<int>(lines) : std::nullopt;
}

bool change_modem_lines(int fd, const ModemChange &change) {
  for (const auto &[request, lines] : {std::pair{TIOCMBIS, change.raise}, std::pair{TIOCMBIC, change.lower}}) {
    if (lines != 0 && ioctl(fd, request, &lines) != 0) {
      // A pty has no modem lines: nothing to drive.
      return errno == ENOTTY || errno == EINVAL;
    }
  }
  return true;
}

} // namespace koplatform

using namespace koplatform;

extern "C" BOOL WINAPI GetCommState(HANDLE handle, LPDCB dcb) try {
  const SerialPort port = serial_port(handle, dcb);
  termios line{};
  if (!port) {
    return FALSE;
  }
  if (tcgetattr(port.file->descriptor(), &line) != 0) {
    return fail_errno();
  }
  *dcb = dcb_from_line(line, modem_lines(port.file->descriptor()));
  if ((line.c_cflag & speed_code_bits) == other_rate_code) {
    dcb->BaudRate = line_rate(port.file->descriptor());
  }
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI SetCommState(HANDLE handle, LPDCB dcb) try {
  const SerialPort port = serial_port(handle, dcb);
  termios line{};
  if (!port) {
    return FALSE;
  }
  if (!dcb_valid(*dcb)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const int fd = port.file->descriptor();
  if (tcgetattr(fd, &line) != 0) {
    return fail_errno();
  }
  line = line_with_dcb(line, *dcb);
  if (tcsetattr(fd, TCSANOW, &line) != 0) {
    return fail_errno();
  }
  if (!rate_has_code(dcb->BaudRate) && !set_line_rate(fd, dcb->BaudRate)) {
    return fail_errno();
  }
  if (!change_modem_lines(fd, modem_change(*dcb))) {
    return fail_errno();
  }
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI GetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) try {
  const SerialPort port = serial_port(handle, timeouts);
  if (!port) {
    return FALSE;
  }
  *timeouts = port.line->timeouts();
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) try {
  const SerialPort port = serial_port(handle, timeouts);
  if (!port) {
    return FALSE;
  }
  port.line->set_timeouts(*timeouts);
  return TRUE;
} catch (...) { return win32_failure(FALSE); }
