// The overlapped engine behind every CreateFileA handle: pending operations,
// their order, completion and cancelling, the OVERLAPPED's status and what
// GetOverlappedResult reads. An operation tries its transfer at once on the
// non-blocking descriptor; when it would block it stays pending and becomes
// the source of the OVERLAPPED's event, so every wait that looks at the event
// moves it on. How the bytes move is the file's flavour: its transport (a
// regular file, a socket, a pipe, a device node) and what a kind of device
// adds (a HID report device, a serial line).
#pragma once

#include "files.hpp"
#include "sync.hpp"
#include "unique_fd.hpp"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace koplatform {

class File;

// What one ReadFile or WriteFile asks for, as the flavour moves it.
struct Transfer {
  // When a transfer is complete: after one system call that moved bytes (a
  // packet, a report, what a stream has), once the whole length is there, or
  // at once with what there is.
  enum class Fill { first, whole, available };

  bool write = false;
  char *buffer = nullptr;
  DWORD length = 0;
  DWORD done = 0;
  off_t offset = -1; // where in the file it starts; -1: no position of its own
  Fill fill = Fill::whole;
  DWORD lead = 0; // bytes the flavour put in front of the buffer, counted when the transfer succeeds
};

// How bytes move on one kind of descriptor: a row of plain functions.
struct Transport {
  // Sets what this kind of file decides of a new transfer; `overlapped` is
  // the caller's, null for a synchronous call.
  void (*prepare)(Transfer &transfer, const OVERLAPPED *overlapped);
  // One system call for what is left of the transfer: its result, errno set.
  ssize_t (*move)(int fd, Transfer &transfer);
  // What a read that moved no byte means: ERROR_SUCCESS, ERROR_HANDLE_EOF or
  // ERROR_DEVICE_NOT_CONNECTED.
  DWORD (*ended)(int fd, const Transfer &transfer);
};

// One ReadFile or WriteFile in progress. Its state belongs to its file and is
// only touched under the file's lock; a file keeps the operations it made
// and gives them to its next transfers.
class Operation : public Object, public EventSource {
public:
  explicit Operation(std::weak_ptr<File> file) : file_(std::move(file)) {}

  // As an event's source.
  void progress() override;
  // As an object to wait on (GetOverlappedResult): signalled once complete.
  bool signalled() override;
  void wait_fds(PollSet &set) override;

  Transfer transfer;

private:
  friend class File;
  // Records the outcome in the OVERLAPPED.
  void finish(DWORD error);

  const std::weak_ptr<File> file_;
  OVERLAPPED *overlapped_ = nullptr;
  std::weak_ptr<Event> event_;
  bool pending_ = false;
  // Until when (monotonic nanoseconds) a look at the operation that waits
  // takes its last would-block as the answer; 0: it tries again.
  int64_t quiet_until_ = 0;
};

// What a kind of device adds to the engine, chosen once with the file: the
// plain one for files, sockets, pipes and nodes that add nothing, a HID report
// device, a serial line.
class Flavour {
public:
  virtual ~Flavour() = default;

  // The error that refuses a transfer before anything of it starts, or
  // ERROR_SUCCESS. The others are called under the file's lock.
  virtual DWORD refusal(bool write, DWORD length) const;
  // A new operation of the flavour's own kind, for `file`.
  virtual std::shared_ptr<Operation> make_operation(std::weak_ptr<File> file);
  // Sets how a new transfer fills, and what it puts in front. A read
  // completes after the first bytes unless the flavour says otherwise.
  virtual void prepare(Operation &op);
  // One system call for what is left of the transfer, as the transport's
  // move: the bytes that landed in the buffer, errno set on failure.
  virtual ssize_t move(const Transport &transport, int fd, Transfer &transfer);
  // After bytes moved.
  virtual void moved(Operation &op);
  // For a transfer that must wait: whether its time ran out.
  virtual bool timed_out(Operation &op);
  // Descriptors besides the file's own that a wait on a pending operation polls.
  virtual void add_wait_fds(const Operation &op, PollSet &set) const;
  // Whether a wait that may sleep tries a transfer that would block a moment
  // ago before it polls, so that what came meanwhile is taken at once.
  virtual bool tries_before_poll() const;
  // Before the descriptor closes.
  virtual void release();
};

class File final : public Object, public std::enable_shared_from_this<File> {
public:
  File(UniqueFd fd, const Transport &transport, std::unique_ptr<Flavour> flavour, bool overlapped, ShareClaim claim)
      : fd_(std::move(fd)), transport_(transport), flavour_(std::move(flavour)), overlapped_(overlapped),
        claim_(std::move(claim)) {}

  // Signalled while no operation is pending, as a Windows file handle is
  // between operations.
  bool signalled() override;
  void wait_fds(PollSet &set) override;
  // Completes pending operations as aborted, then lets the descriptor go.
  void close() override;

  // `event` is the event that the OVERLAPPED names, null when it names none
  // or names no event.
  BOOL start(bool write, void *buffer, DWORD length, LPDWORD transferred, OVERLAPPED *overlapped,
             std::shared_ptr<Event> event);
  BOOL cancel(const OVERLAPPED *overlapped);

  // The descriptor itself, for the calls that ask the kernel what the file
  // is (the HID calls find a hidraw node's sysfs entry through it).
  int descriptor() const { return fd_.get(); }
  // For the calls of one kind of device (the serial calls).
  Flavour &flavour() const { return *flavour_; }

private:
  friend class Operation;
  // An operation for a new transfer: one the file made before and that
  // nothing holds any more, else a new one.
  std::shared_ptr<Operation> take_operation();
  // Moves every pending operation on as far as the descriptor allows, oldest
  // first in each direction, so that reads and writes keep their order.
  void advance();
  // The error an operation completed with, nullopt while it must wait.
  std::optional<DWORD> step(Operation &op);
  // Completes and drops pending_[index]; its event is signalled.
  void complete(size_t index, DWORD error);
  // What a wait that sleeps polls for a pending operation.
  void add_fds(Operation &op, PollSet &set);

  std::mutex lock_;
  UniqueFd fd_;
  const Transport &transport_;
  const std::unique_ptr<Flavour> flavour_;
  const bool overlapped_;
  std::optional<ShareClaim> claim_;
  std::vector<std::shared_ptr<Operation>> pending_;
  // Enough for a read and a write in flight and one of each behind them.
  std::array<std::shared_ptr<Operation>, 4> kept_;
};

} // namespace koplatform
