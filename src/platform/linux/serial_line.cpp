#include "serial_line.hpp"

#include "clock.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace koplatform {
namespace {

// Raw mode as cfmakeraw makes it, minus what a DCB describes (data bits,
// parity, XON/XOFF): a Windows port never edits, echoes or translates.
constexpr tcflag_t raw_iflag = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL;
constexpr tcflag_t raw_oflag = OPOST;
constexpr tcflag_t raw_lflag = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

// Copies the bits of `mask` from `from` into `into`.
tcflag_t take_bits(tcflag_t into, tcflag_t from, tcflag_t mask) { return (into & ~mask) | (from & mask); }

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
  line.c_iflag &= ~raw_iflag;
  line.c_oflag &= ~raw_oflag;
  line.c_lflag &= ~raw_lflag;
  line.c_cc[VMIN] = 1; // with O_NONBLOCK: EAGAIN rather than 0 when empty
  line.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &line) != 0) {
    return std::nullopt;
  }
  return RawLine(fd, before);
}

RawLine::RawLine(RawLine &&other) noexcept : fd_(std::exchange(other.fd_, -1)), before_(other.before_) {}

RawLine::~RawLine() {
  termios line{};
  if (fd_ < 0 || tcgetattr(fd_, &line) != 0) {
    return;
  }
  line.c_iflag = take_bits(line.c_iflag, before_.c_iflag, raw_iflag);
  line.c_oflag = take_bits(line.c_oflag, before_.c_oflag, raw_oflag);
  line.c_lflag = take_bits(line.c_lflag, before_.c_lflag, raw_lflag);
  line.c_cc[VMIN] = before_.c_cc[VMIN];
  line.c_cc[VTIME] = before_.c_cc[VTIME];
  tcsetattr(fd_, TCSANOW, &line);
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
