// The flavour of a terminal opened as a serial port: its line raw while the
// handle is open, and its transfers under the port's time-outs (COMMTIMEOUTS).
#pragma once

#include "overlapped.hpp"

#include <termios.h>

#include <memory>
#include <mutex>
#include <optional>

namespace koplatform {

// A Windows port carries bytes unchanged and starts without flow control, 8N1,
// DTR and RTS up: the line is so while the handle is open. Closing gives back
// the terminal's own settings where they are still as the open made them;
// what SetCommState changed stays, as a port's settings do on Windows.
class RawLine {
public:
  // Nothing (and the terminal untouched) when the descriptor is no terminal
  // or its settings cannot be read or set.
  static std::optional<RawLine> enter(int fd);
  RawLine(RawLine &&other) noexcept;
  RawLine &operator=(RawLine &&) = delete;
  ~RawLine();

private:
  RawLine(int fd, const termios &before, std::optional<int> modem_before)
      : fd_(fd), before_(before), modem_before_(modem_before) {}
  int fd_;
  termios before_;
  std::optional<int> modem_before_; // nothing on a line without modem lines

};

class SerialLine final : public Flavour {
public:
  explicit SerialLine(RawLine line) : line_(std::move(line)) {}

  COMMTIMEOUTS timeouts();
  void set_timeouts(const COMMTIMEOUTS &timeouts);

private:
  std::shared_ptr<Operation> make_operation(std::weak_ptr<File> file) override;
  // Sets the time-outs and the fill rule that the port's COMMTIMEOUTS give.
  void prepare(Operation &op) override;
  void moved(Operation &op) override;
  // When it may not, the operation's timer is set to when its time runs out.
  bool timed_out(Operation &op) override;
  void add_wait_fds(const Operation &op, PollSet &set) const override;
  // No: a terminal's read that finds nothing first waits for the line's
  // input in flight to be pushed through (the kernel's tty buffer work), a
  // context switch for each look; a wait that polls next leaves it to the poll.
  bool tries_before_poll() const override { return false; }
  void release() override;

  std::optional<RawLine> line_;
  // Set by the serial calls while transfers start under the file's lock.
  std::mutex timeouts_lock_;
  COMMTIMEOUTS timeouts_{};
};

} // namespace koplatform
