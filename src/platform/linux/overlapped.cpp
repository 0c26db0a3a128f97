#include "overlapped.hpp"

#include "clock.hpp"
#include "errors.hpp"
#include "exports.hpp"
#include "guard.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace koplatform {
namespace {

// OVERLAPPED.Internal holds the operation's NTSTATUS and InternalHigh its
// byte count, where Windows keeps them: STATUS_PENDING while it runs, then
// the status it completed with. GetOverlappedResult needs nothing else.
constexpr ULONG_PTR status_pending = 0x103;

struct StatusOfError {
  DWORD error;
  uint32_t status;
};
// The NTSTATUS behind each Win32 error that a transfer completes with.
constexpr StatusOfError statuses[] = {
    {ERROR_SUCCESS, 0x00000000},              // STATUS_SUCCESS
    {ERROR_OPERATION_ABORTED, 0xC0000120},    // STATUS_CANCELLED
    {ERROR_HANDLE_EOF, 0xC0000011},           // STATUS_END_OF_FILE
    {ERROR_DEVICE_NOT_CONNECTED, 0xC000009D}, // STATUS_DEVICE_NOT_CONNECTED
    {ERROR_INVALID_USER_BUFFER, 0xC0000206},  // STATUS_INVALID_BUFFER_SIZE
    {ERROR_BROKEN_PIPE, 0xC000014B},          // STATUS_PIPE_BROKEN
    {ERROR_ACCESS_DENIED, 0xC0000022},        // STATUS_ACCESS_DENIED
    {ERROR_INVALID_PARAMETER, 0xC000000D},    // STATUS_INVALID_PARAMETER
    {ERROR_INVALID_HANDLE, 0xC0000008},       // STATUS_INVALID_HANDLE
    {ERROR_GEN_FAILURE, 0xC0000001},          // STATUS_UNSUCCESSFUL
    {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},    // STATUS_NO_MEMORY
    {ERROR_NOACCESS, 0xC0000005},             // STATUS_ACCESS_VIOLATION
    {ERROR_DISK_FULL, 0xC000007F},            // STATUS_DISK_FULL
    {ERROR_NOT_SUPPORTED, 0xC00000BB},        // STATUS_NOT_SUPPORTED
};
// Any other error travels as NTSTATUS_FROM_WIN32 wraps it, which Windows
// maps back to the error.
constexpr uint32_t status_from_win32 = 0xC0070000;

ULONG_PTR status_of(DWORD error) {
  for (const StatusOfError &entry : statuses) {
    if (entry.error == error) {
      return entry.status;
    }
  }
  return status_from_win32 | (error & 0xFFFF);
}

DWORD error_of(ULONG_PTR status) {
  for (const StatusOfError &entry : statuses) {
    if (entry.status == status) {
      return entry.error;
    }
  }
  return static_cast<DWORD>(status & 0xFFFF);
}

// Internal is written last when an operation completes, and read by
// GetOverlappedResult, possibly in another thread.
ULONG_PTR load_status(const OVERLAPPED &overlapped) {
  return std::atomic_ref(const_cast<ULONG_PTR &>(overlapped.Internal)).load(std::memory_order_acquire);
}
void store_status(OVERLAPPED &overlapped, ULONG_PTR status) {
  std::atomic_ref(overlapped.Internal).store(status, std::memory_order_release);
}

// What GetOverlappedResult gives once it has looked or waited: the byte
// count, and the status judged as an NTSTATUS, whose successes (and
// STATUS_PENDING is one) are no error.
BOOL overlapped_result(const OVERLAPPED &overlapped, LPDWORD transferred) {
  const ULONG_PTR status = load_status(overlapped);
  if (transferred != nullptr) {
    *transferred = static_cast<DWORD>(overlapped.InternalHigh);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(status)) >= 0 ? TRUE : fail(error_of(status));
}

// A transfer on a device that went away fails with one of these: the other
// end of a node closed, or the node lost its device.
constexpr int gone_errnos[] = {EPIPE, ECONNRESET, ENOTCONN, ESHUTDOWN, ENODEV, ENXIO};

DWORD transfer_error(int err) {
  if (std::find(std::begin(gone_errnos), std::end(gone_errnos), err) != std::end(gone_errnos)) {
    return ERROR_DEVICE_NOT_CONNECTED;
  }
  return error_from_errno(err);
}

// A read that meets its device's end or an error with bytes in hand
// completes with them, as a stream read returns what it has: the end comes
// with the next transfer, which meets it again.
DWORD ended_with(const Transfer &t, DWORD error) { return !t.write && t.done > 0 ? ERROR_SUCCESS : error; }
// How long a zero time-out test of a waiting operation takes its last
// would-block as the answer instead of trying the descriptor again. The
// event loop tests every watched handle on each pass, right after a
// transfer restarted: without this, a read that waits is tried three or four
// times for each transfer. A wait that may sleep always tries (what is there
// is taken without a poll) and then polls the descriptor; a caller that only
// ever tests sees the transfer at most this much later than it could.
// A serial line is the exception: its waits trust it too (SerialLine::tries_before_poll).
constexpr int64_t quiet_ns = 50'000;

} // namespace

void Operation::finish(DWORD error) {
  pending_ = false;
  overlapped_->InternalHigh = transfer.done + (error == ERROR_SUCCESS ? transfer.lead : 0);
  store_status(*overlapped_, status_of(error));
}

void Operation::progress() {
  if (auto file = file_.lock()) {
    std::lock_guard guard(file->lock_);
    file->advance();
  }
}

bool Operation::signalled() {
  auto file = file_.lock();
  if (!file) {
    return true; // a file's close completes its operations
  }
  std::lock_guard guard(file->lock_);
  file->advance();
  return !pending_;
}

void Operation::wait_fds(PollSet &set) {
  if (auto file = file_.lock()) {
    std::lock_guard guard(file->lock_);
    if (pending_ && file->fd_) {
      file->add_fds(*this, set);
    }
  }
}

bool File::signalled() {
  std::lock_guard guard(lock_);
  advance();
  return pending_.empty();
}

void File::wait_fds(PollSet &set) {
  std::lock_guard guard(lock_);
  for (const auto &op : pending_) {
    add_fds(*op, set);
  }
}

void File::close() {
  std::lock_guard guard(lock_);
  while (!pending_.empty()) {
    complete(0, ERROR_OPERATION_ABORTED);
  }
  flavour_->release();
  fd_.reset();
  claim_.reset();
}

BOOL File::start(bool write, void *buffer, DWORD length, LPDWORD transferred, OVERLAPPED *overlapped,
                 std::shared_ptr<Event> event) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if (buffer == nullptr && length > 0) {
    // Windows names a write's missing buffer for what it is.
    return fail(write ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
  }
  if (overlapped_ && overlapped == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (const DWORD refused = flavour_->refusal(write, length); refused != ERROR_SUCCESS) {
    return fail(refused);
  }
  if (overlapped != nullptr && overlapped->hEvent != nullptr && !event) {
    return fail(ERROR_INVALID_HANDLE);
  }
  // A handle opened without FILE_FLAG_OVERLAPPED waits for its transfers.
  OVERLAPPED own{};
  OVERLAPPED *target = overlapped != nullptr ? overlapped : &own;

  std::unique_lock guard(lock_);
  if (!fd_) {
    return fail(ERROR_INVALID_HANDLE);
  }
  // Room for the operation before it moves any byte: once started it must be kept.
  pending_.reserve(pending_.size() + 1);
  const bool queued_behind = std::any_of(pending_.begin(), pending_.end(), [&](const auto &other) {
    return other->transfer.write == write;
  });
  if (std::any_of(pending_.begin(), pending_.end(), [&](const auto &other) { return other->overlapped_ == target; })) {
    return fail(ERROR_INVALID_PARAMETER); // an OVERLAPPED serves one operation at a time
  }
  std::shared_ptr<Operation> op = take_operation();
  op->overlapped_ = target;
  op->event_ = event;
  op->pending_ = true;
  op->quiet_until_ = 0;
  op->transfer = Transfer{.write = write, .buffer = static_cast<char *>(buffer), .length = length};
  transport_.prepare(op->transfer, overlapped);
  flavour_->prepare(*op);
  if (event) {
    event->reset();
  }
  target->InternalHigh = 0;
  store_status(*target, status_pending);

  if (!queued_behind) {
    if (auto error = step(*op)) {
      if (*error == ERROR_HANDLE_EOF && overlapped == nullptr) {
        *error = ERROR_SUCCESS; // a synchronous read at the end of a file reads nothing and succeeds
      }
      if (!overlapped_ && op->transfer.offset >= 0) {
        // A synchronous handle's file pointer follows a transfer at an offset.
        lseek(fd_.get(), op->transfer.offset + static_cast<off_t>(op->transfer.done), SEEK_SET);
      }
      // Done at once. As on Windows, only a success signals the event: a
      // transfer that failed to start has nothing for a waiter to collect.
      op->finish(*error);
      if (*error != ERROR_SUCCESS) {
        return fail(*error);
      }
      if (event) {
        event->set();
      }
      if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(target->InternalHigh);
      }
      return TRUE;
    }
  }
  pending_.push_back(op);
  if (event) {
    event->set_source(op);
  }
  if (overlapped_) {
    return fail(ERROR_IO_PENDING);
  }
  guard.unlock();
  // A wait that fails must not leave the caller's buffer in a transfer.
  struct Abandon {
    File &file;
    const Operation *op;
    ~Abandon() {
      std::lock_guard relock(file.lock_);
      const auto found = std::ranges::find(file.pending_, op, &std::shared_ptr<Operation>::get);
      if (found != file.pending_.end()) {
        file.complete(static_cast<size_t>(found - file.pending_.begin()), ERROR_OPERATION_ABORTED);
      }
    }
  } abandon{*this, op.get()};
  std::shared_ptr<Object> waited = op;
  if (wait_any(&waited, 1, INFINITE, 0) == WAIT_FAILED) {
    return FALSE;
  }
  return overlapped_result(*target, transferred);
}

BOOL File::cancel(const OVERLAPPED *overlapped) {
  std::lock_guard guard(lock_);
  bool found = false;
  for (size_t i = 0; i < pending_.size();) {
    if (overlapped == nullptr || pending_[i]->overlapped_ == overlapped) {
      complete(i, ERROR_OPERATION_ABORTED);
      found = true;
    } else {
      ++i;
    }
  }
  return found ? TRUE : fail(ERROR_NOT_FOUND);
}

DWORD Flavour::refusal(bool, DWORD) const { return ERROR_SUCCESS; }

std::shared_ptr<Operation> Flavour::make_operation(std::weak_ptr<File> file) {
  return std::make_shared<Operation>(std::move(file));
}

void Flavour::prepare(Operation &op) {
  if (!op.transfer.write) {
    op.transfer.fill = Transfer::Fill::first;
  }
}

ssize_t Flavour::move(const Transport &transport, int fd, Transfer &transfer) { return transport.move(fd, transfer); }

void Flavour::moved(Operation &) {}

bool Flavour::timed_out(Operation &) { return false; }

void Flavour::add_wait_fds(const Operation &, PollSet &) const {}

bool Flavour::tries_before_poll() const { return true; }

void Flavour::release() {}

std::shared_ptr<Operation> File::take_operation() {
  for (std::shared_ptr<Operation> &kept : kept_) {
    if (!kept) {
      kept = flavour_->make_operation(weak_from_this());
      return kept;
    }
    // Nothing else holds it: not pending, no event's source, no wait's.
    if (kept.use_count() == 1) {
      return kept;
    }
  }
  return flavour_->make_operation(weak_from_this());
}

void File::advance() {
  bool reads_wait = false;
  bool writes_wait = false;
  const bool tries_all = wait_may_sleep() && flavour_->tries_before_poll();
  int64_t now = 0; // read once, and only for an operation that is quiet
  for (size_t i = 0; i < pending_.size();) {
    Operation &op = *pending_[i];
    bool &waits = op.transfer.write ? writes_wait : reads_wait;
    if (!waits) {
      if (op.quiet_until_ != 0 && now == 0 && !tries_all) {
        now = monotonic_ns();
      }
      if (!tries_all && op.quiet_until_ > now) {
        waits = true; // as it was a moment ago
      } else if (auto error = step(op)) {
        complete(i, *error);
        continue;
      } else {
        waits = true;
      }
    }
    ++i;
  }
}

std::optional<DWORD> File::step(Operation &op) {
  Transfer &t = op.transfer;
  for (;;) {
    if (t.done == t.length) {
      return ERROR_SUCCESS;
    }
    const ssize_t count = flavour_->move(transport_, fd_.get(), t);
    if (count > 0) {
      t.done += static_cast<DWORD>(count);
      flavour_->moved(op);
      if (t.fill == Transfer::Fill::first) {
        return ERROR_SUCCESS;
      }
      continue;
    }
    if (count == 0 && !t.write) {
      return ended_with(t, transport_.ended(fd_.get(), t));
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // A node that hung up fails its transfers (0, EIO, ENODEV, ECONNRESET,
    // EPIPE) rather than blocking, so waiting again cannot spin on a hang-up.
    if (count == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (t.fill == Transfer::Fill::available || flavour_->timed_out(op)) {
        return ERROR_SUCCESS;
      }
      op.quiet_until_ = monotonic_ns() + quiet_ns;
      return std::nullopt;
    }
    return ended_with(t, transfer_error(errno));
  }
}

void File::complete(size_t index, DWORD error) {
  const std::shared_ptr<Operation> op = std::move(pending_[index]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  op->finish(error);
  if (auto event = op->event_.lock()) {
    // A completed operation must not keep its descriptor in the event's
    // waits: a device that hung up would wake every wait at once.
    event->clear_source(op.get());
    event->set();
  } else {
    wake_sleeping_waits();
  }
}

void File::add_fds(Operation &op, PollSet &set) {
  // A wait that sleeps polls the descriptor itself: what it wakes for is
  // tried at once.
  op.quiet_until_ = 0;
  set.add(fd_.get(), op.transfer.write ? POLLOUT : POLLIN);
  flavour_->add_wait_fds(op, set);
}

} // namespace koplatform

using namespace koplatform;

namespace {

// The file of a transfer and the event that its OVERLAPPED names, found under
// one hold of the table's lock. The event is null when the OVERLAPPED names
// none or names no event; File::start refuses the latter in its turn.
struct TransferObjects {
  std::shared_ptr<File> file;
  std::shared_ptr<Event> event;
};

TransferObjects transfer_objects(HANDLE handle, const OVERLAPPED *overlapped) {
  std::lock_guard guard(handle_table_lock);
  TransferObjects found{handle_get_as_locked<File>(handle), nullptr};
  if (found.file && overlapped != nullptr && overlapped->hEvent != nullptr) {
    found.event = handle_get_as_locked<Event>(overlapped->hEvent);
  }
  return found;
}

} // namespace

extern "C" BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) try {
  TransferObjects objects = transfer_objects(handle, overlapped);
  return objects.file ? objects.file->start(false, buffer, count, read, overlapped, std::move(objects.event)) : FALSE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written,
                                 LPOVERLAPPED overlapped) try {
  TransferObjects objects = transfer_objects(handle, overlapped);
  // The buffer is only read from: an operation's buffer is shared by both directions.
  return objects.file ? objects.file->start(true, const_cast<void *>(buffer), count, written, overlapped,
                                            std::move(objects.event))
                      : FALSE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) try {
  if (overlapped == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // As on Windows the OVERLAPPED tells everything once the operation is
  // over; the handle is only waited on, and only when the OVERLAPPED has no
  // event, while the operation runs.
  if (load_status(*overlapped) == status_pending) {
    std::shared_ptr<Object> waited = handle_get(overlapped->hEvent != nullptr ? overlapped->hEvent : handle);
    if (!waited) {
      return FALSE;
    }
    if (wait != FALSE) {
      // What the OVERLAPPED holds once the wait is over is the answer, even
      // when someone else set the event and the operation still runs.
      if (wait_any(&waited, 1, INFINITE, 0) == WAIT_FAILED) {
        return FALSE;
      }
    } else if (waited->signalled(); load_status(*overlapped) == status_pending) {
      // The look moved the operation on and consumed nothing.
      return fail(ERROR_IO_INCOMPLETE);
    }
  }
  return overlapped_result(*overlapped, transferred);
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) try {
  auto file = handle_get_as<File>(handle);
  return file ? file->cancel(overlapped) : FALSE;
} catch (...) { return win32_failure(FALSE); }

namespace koplatform {
namespace {
constexpr Export kernel32_table[] = {
    {"CancelIoEx", &export_address<&CancelIoEx>},
};
} // namespace

std::span<const Export> kernel32_exports() { return kernel32_table; }
} // namespace koplatform
