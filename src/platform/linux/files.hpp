// Files and devices behind CreateFileA handles, and their overlapped
// operations. An operation tries its transfer at once on the non-blocking
// descriptor; when it would block it stays pending and becomes the source of
// the OVERLAPPED's event, so every wait that looks at the event moves it on.
#pragma once

#include "sync.hpp"
#include "unique_fd.hpp"

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace koplatform {

class File;

// This process's claim on a file's sharing, held from CreateFileA to the
// close, as Windows checks share modes among open handles.
class ShareClaim {
public:
  // Nothing (ERROR_SHARING_VIOLATION) when an open handle's access or share
  // mode conflicts with the new one.
  static std::optional<ShareClaim> take(dev_t device, ino_t inode, DWORD access, DWORD share);
  ShareClaim(ShareClaim &&other) noexcept;
  ShareClaim &operator=(ShareClaim &&) = delete;
  ~ShareClaim();

private:
  explicit ShareClaim(unsigned long id) : id_(id) {}
  unsigned long id_;
};

// A terminal opened as a serial port. Windows ports carry bytes unchanged, so
// the line is raw while the handle is open; closing gives back the terminal's
// own line discipline settings, and only those: what SetCommState changed
// stays, as a port's settings do on Windows.
class RawLine {
public:
  // Nothing (and the terminal untouched) when its settings cannot be read or set.
  static std::optional<RawLine> enter(int fd);
  RawLine(RawLine &&other) noexcept;
  RawLine &operator=(RawLine &&) = delete;
  ~RawLine();

private:
  RawLine(int fd, const termios &before) : fd_(fd), before_(before) {}
  int fd_;
  termios before_;
};

// One ReadFile or WriteFile in progress. Its state belongs to its file and is
// only touched under the file's lock.
class Operation final : public Object, public EventSource {
public:
  // When a read is complete: after one transfer (a packet, a report, what a
  // stream has), once the whole length is there, or at once with what there is.
  enum class Fill { first, whole, available };

  Operation(std::weak_ptr<File> file, OVERLAPPED *overlapped, std::weak_ptr<Event> event, bool write, char *buffer,
            DWORD length)
      : file_(std::move(file)), overlapped_(overlapped), event_(std::move(event)), write_(write), buffer_(buffer),
        length_(length) {}

  // As an event's source.
  void progress() override;
  // As an object to wait on (GetOverlappedResult): signalled once complete.
  bool signalled() override;
  void wait_fds(PollSet &set) override;

private:
  friend class File;
  // Records the outcome in the OVERLAPPED.
  void finish(DWORD error);

  const std::weak_ptr<File> file_;
  OVERLAPPED *const overlapped_;
  const std::weak_ptr<Event> event_;
  const bool write_;
  char *buffer_;
  DWORD length_;
  DWORD done_ = 0;
  off_t offset_ = 0;       // regular files: where the transfer starts
  Fill fill_ = Fill::whole;
  bool report_id_ = false; // a HID read that gets report id 0 put in front
  bool pending_ = true;
  // A serial port's time-outs, in monotonic nanoseconds (0: none): when the
  // whole transfer ends, and the longest gap allowed after a byte once the
  // first has come. A timer wakes the waits at the nearer of the two.
  int64_t deadline_ = 0;
  int64_t gap_ = 0;
  int64_t last_byte_ = 0;
  UniqueFd timer_;
};

class File final : public Object, public std::enable_shared_from_this<File> {
public:
  enum class Kind { regular, socket, pipe, stream };

  // hid_node: "hidrawN" for a HID device, whatever name opened it; its reads
  // need room for input_report_length bytes (0: any length).
  File(UniqueFd fd, Kind kind, bool overlapped, std::string hid_node, bool report_id_prefix,
       uint16_t input_report_length, ShareClaim claim)
      : fd_(std::move(fd)), kind_(kind), overlapped_(overlapped), hid_node_(std::move(hid_node)),
        report_id_prefix_(report_id_prefix), input_report_length_(input_report_length), claim_(std::move(claim)),
        line_(RawLine::enter(fd_.get())) {}

  // Signalled while no operation is pending, as a Windows file handle is
  // between operations.
  bool signalled() override;
  void wait_fds(PollSet &set) override;
  // Completes pending operations as aborted, then lets the descriptor go.
  void close() override;

  BOOL start(bool write, void *buffer, DWORD length, LPDWORD transferred, OVERLAPPED *overlapped);
  BOOL cancel(const OVERLAPPED *overlapped);

  // The hidraw node behind a HID interface handle, for the HID calls that
  // read its sysfs attributes; empty for any other file.
  const std::string &hid_node() const { return hid_node_; }

  // For the serial calls: the descriptor of a terminal, or -1 (with
  // ERROR_INVALID_FUNCTION) for anything else.
  int tty_fd();
  // The descriptor itself, for the calls that ask the kernel what the file
  // is (the HID calls find a hidraw node's sysfs entry through it).
  int descriptor() const { return fd_.get(); }
  COMMTIMEOUTS timeouts();
  void set_timeouts(const COMMTIMEOUTS &timeouts);

private:
  friend class Operation;
  // Moves every pending operation on as far as the descriptor allows, oldest
  // first in each direction, so that reads and writes keep their order.
  void advance();
  // The error an operation completed with, nullopt while it must wait.
  std::optional<DWORD> step(Operation &op);
  std::optional<DWORD> step_read(Operation &op);
  std::optional<DWORD> step_write(Operation &op);
  ssize_t transfer(Operation &op);
  // Sets a serial port's time-outs and fill rule on a new operation.
  void apply_timeouts(Operation &op) const;
  // For a transfer that must wait: whether its time ran out, and if not, its
  // timer set to when it may.
  bool timed_out(Operation &op) const;
  // Completes and drops pending_[index]; its event is signalled.
  void complete(size_t index, DWORD error);
  bool hung_up() const;

  std::mutex lock_;
  UniqueFd fd_;
  const Kind kind_;
  const bool overlapped_;
  const std::string hid_node_;
  const bool report_id_prefix_;
  const uint16_t input_report_length_;
  std::optional<ShareClaim> claim_;
  std::optional<RawLine> line_; // set for a terminal
  COMMTIMEOUTS timeouts_{};
  std::vector<std::shared_ptr<Operation>> pending_;
};

} // namespace koplatform
