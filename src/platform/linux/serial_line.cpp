#include "serial_line.hpp"

#include "clock.hpp"
#include "comm.hpp"

#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace koplatform {
namespace {

// One setting that the open gives the line: the bits of `mask` in one flag
// word, set to `value`.
struct Setting {
  tcflag_t termios::*word;
  tcflag_t mask;
  tcflag_t value;
};
constexpr Setting open_settings[] = {
    // Raw, as cfmakeraw makes it: a Windows port never edits, echoes or translates.
    {&termios::c_iflag, IGNBRK, 0},
    {&termios::c_iflag, BRKINT, 0},
    {&termios::c_iflag, PARMRK, 0},
    {&termios::c_iflag, ISTRIP, 0},
    {&termios::c_iflag, INLCR, 0},
    {&termios::c_iflag, IGNCR, 0},
    {&termios::c_iflag, ICRNL, 0},
    {&termios::c_oflag, OPOST, 0},
    {&termios::c_lflag, ECHO, 0},
    {&termios::c_lflag, ECHONL, 0},
    {&termios::c_lflag, ICANON, 0},
    {&termios::c_lflag, ISIG, 0},
    {&termios::c_lflag, IEXTEN, 0},
    // A Windows port starts 8N1 with no parity checking and no flow control
    // of any kind (an XOFF from the device is data), and takes no notice of
    // carrier detect. Windows' XON is the only character that resumes output.
    {&termios::c_iflag, INPCK, 0},
    {&termios::c_iflag, IXON, 0},
    {&termios::c_iflag, IXOFF, 0},
    {&termios::c_iflag, IXANY, 0},
    {&termios::c_cflag, CSIZE, CS8},
    {&termios::c_cflag, PARENB, 0},
    {&termios::c_cflag, CSTOPB, 0},
    {&termios::c_cflag, CRTSCTS, 0},
    {&termios::c_cflag, CREAD, CREAD},
    {&termios::c_cflag, CLOCAL, CLOCAL},
};

struct CharSetting {
  int index;
  cc_t value;
};
constexpr CharSetting open_chars[] = {
    {VMIN, 1}, // with O_NONBLOCK: EAGAIN rather than 0 when empty
    {VTIME, 0},
    {VSTART, 0x11}, // Windows' XonChar and XoffChar
    {VSTOP, 0x13},
};

// DTR and RTS up, as Windows' serial driver leaves them at open.
constexpr int open_modem_lines = TIOCM_DTR | TIOCM_RTS;

// A serial transfer with its time-outs, in monotonic nanoseconds (0: none):
// when the whole transfer ends, and the longest gap allowed after a byte once
// the first has come. A timer wakes the waits at the nearer of the two.
class TimedOperation final : public Operation {
public:
  using Operation::Operation;

  int64_t deadline = 0;
  int64_t gap = 0;
  int64_t last_byte = 0;
  UniqueFd timer;
  int64_t armed = 0; // the time the timer is set for in this transfer; 0: not set
};

// The operations of a serial line are the ones it made.
TimedOperation &timed(Operation &op) { return static_cast<TimedOperation &>(op); }
const TimedOperation &timed(const Operation &op) { return static_cast<const TimedOperation &>(op); }

} // namespace

std::optional<RawLine> RawLine::enter(int fd) {
  termios line{};
  if (!isatty(fd) || tcgetattr(fd, &line) != 0) {
    return std::nullopt;
  }
  const termios before = line;
  for (const Setting &setting : open_settings) {
    line.*setting.word = (line.*setting.word & ~setting.mask) | setting.value;
  }
  for (const CharSetting &setting : open_chars) {
    line.c_cc[setting.index] = setting.value;
  }
  if (tcsetattr(fd, TCSANOW, &line) != 0) {
    return std::nullopt;
  }
  const std::optional<int> modem = modem_lines(fd);
  change_modem_lines(fd, {.raise = open_modem_lines});
  return RawLine(fd, before, modem);
}

RawLine::RawLine(RawLine &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), before_(other.before_), modem_before_(other.modem_before_) {}

// A setting still as the open made it goes back to the terminal's own, so
// that a port whose DCB was put back leaves the tty exactly as it found it;
// one changed since (by SetCommState) stays, as a port's settings do.
RawLine::~RawLine() {
  termios line{};
  if (fd_ < 0 || tcgetattr(fd_, &line) != 0) {
    return;
  }
  for (const Setting &setting : open_settings) {
    tcflag_t &word = line.*setting.word;
    if ((word & setting.mask) == setting.value) {
      word = (word & ~setting.mask) | (before_.*setting.word & setting.mask);
    }
  }
  for (const CharSetting &setting : open_chars) {
    if (line.c_cc[setting.index] == setting.value) {
      line.c_cc[setting.index] = before_.c_cc[setting.index];
    }
  }
  tcsetattr(fd_, TCSANOW, &line);
  const std::optional<int> modem = modem_lines(fd_);
  if (modem && modem_before_) {
    // RTS is the kernel's own under handshake.
    const int ours = (line.c_cflag & CRTSCTS) != 0 ? TIOCM_DTR : open_modem_lines;
    change_modem_lines(fd_, {.lower = ours & *modem & ~*modem_before_});
  }
}

COMMTIMEOUTS SerialLine::timeouts() {
  std::lock_guard guard(timeouts_lock_);
  return timeouts_;
}

void SerialLine::set_timeouts(const COMMTIMEOUTS &timeouts) {
  std::lock_guard guard(timeouts_lock_);
  timeouts_ = timeouts;
}

std::shared_ptr<Operation> SerialLine::make_operation(std::weak_ptr<File> file) {
  return std::make_shared<TimedOperation>(std::move(file));
}

void SerialLine::prepare(Operation &base) {
  TimedOperation &op = timed(base);
  Transfer &transfer = op.transfer;
  op.deadline = 0;
  op.gap = 0;
  op.last_byte = 0;
  op.armed = 0;
  const COMMTIMEOUTS t = timeouts();
  const auto total = [&transfer](DWORD multiplier, DWORD constant) {
    // Milliseconds, kept far below what nanoseconds in 64 bits can hold.
    constexpr uint64_t longest = uint64_t{1} << 40;
    const uint64_t ms = std::min(uint64_t{multiplier} * transfer.length + constant, longest);
    return ms == 0 ? 0 : monotonic_ns() + static_cast<int64_t>(ms) * 1'000'000;
  };
  if (transfer.write) {
    op.deadline = total(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    return;
  }
  const bool no_gap = t.ReadIntervalTimeout == MAXDWORD;
  if (no_gap && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
    transfer.fill = Transfer::Fill::available;
  } else if (no_gap && t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != MAXDWORD) {
    // What is there, or the first bytes to come within the constant.
    transfer.fill = Transfer::Fill::first;
    op.deadline = total(0, t.ReadTotalTimeoutConstant);
  } else {
    transfer.fill = Transfer::Fill::whole;
    op.deadline = total(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant);
    op.gap = no_gap ? 0 : static_cast<int64_t>(t.ReadIntervalTimeout) * 1'000'000;
  }
}

void SerialLine::moved(Operation &base) {
  TimedOperation &op = timed(base);
  if (op.gap != 0) {
    op.last_byte = monotonic_ns();
  }
}

bool SerialLine::timed_out(Operation &base) {
  TimedOperation &op = timed(base);
  int64_t next = op.deadline;
  if (op.gap != 0 && op.transfer.done > 0 && (next == 0 || op.last_byte + op.gap < next)) {
    next = op.last_byte + op.gap;
  }
  if (next == 0) {
    return false;
  }
  if (monotonic_ns() >= next) {
    return true;
  }
  if (!op.timer) {
    op.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  }
  // Set once for each time it is to fire: a transfer that keeps finding
  // nothing asks again at every look. Without a timer the waits still see
  // the time run out, at the next wake-up.
  if (op.armed != next) {
    const itimerspec at{{0, 0}, timespec_from_ns(next)};
    op.armed = op.timer && timerfd_settime(op.timer.get(), TFD_TIMER_ABSTIME, &at, nullptr) == 0 ? next : 0;
  }
  return false;
}

void SerialLine::add_wait_fds(const Operation &base, PollSet &set) const {
  const TimedOperation &op = timed(base);
  if (op.armed != 0) {
    set.add(op.timer.get(), POLLIN);
  }
}

void SerialLine::release() { line_.reset(); }

} // namespace koplatform
