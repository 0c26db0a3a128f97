// Serial port settings over termios. A DCB describes the line: speed, data
// bits, parity, stop bits and flow control. SetCommState changes exactly the
// termios bits behind those members and leaves every other one as it is, so
// that setting the DCB read at open gives back the original termios.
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
bool dcb_valid(const DCB &dcb) {
  return dcb.ByteSize >= smallest_size &&
         dcb.ByteSize < smallest_size + std::size(sizes) && dcb.Parity <= SPACEPARITY && dcb.StopBits <= TWOSTOPBITS;
}

DCB dcb_from_line(const termios &line) {
  DCB state{};
  state.DCBlength = sizeof(DCB);
  state.BaudRate = rate_of_code(cfgetospeed(&line));
  state.fBinary = 1;
  state.fParity = (line.c_iflag & INPCK) != 0;
  state.fOutxCtsFlow = (line.c_cflag & CRTSCTS) != 0;
  state.fDtrControl = DTR_CONTROL_ENABLE;
  state.fOutX = (line.c_iflag & IXON) != 0;
  state.fInX = (line.c_iflag & IXOFF) != 0;
  state.fRtsControl = (line.c_cflag & CRTSCTS) != 0 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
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
  line.c_cflag = with(line.c_cflag, CRTSCTS, dcb.fOutxCtsFlow != 0 || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE);
  line.c_iflag = with(line.c_iflag, INPCK, dcb.fParity != 0);
  line.c_iflag = with(line.c_iflag, IXON, dcb.fOutX != 0);
  line.c_iflag = with(line.c_iflag, IXOFF, dcb.fInX != 0);
  line.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  line.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  return line;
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
  *dcb = dcb_from_line(line);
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
