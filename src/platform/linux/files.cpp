#include "files.hpp"

#include "clock.hpp"
#include "device_node.hpp"
#include "device_root.hpp"
#include "errors.hpp"
#include "exports.hpp"
#include "guard.hpp"
#include "hidraw.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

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

// What GetOverlappedResult gives for an operation that is over.
BOOL overlapped_result(const OVERLAPPED &overlapped, LPDWORD transferred) {
  const DWORD error = error_of(load_status(overlapped));
  if (transferred != nullptr) {
    *transferred = static_cast<DWORD>(overlapped.InternalHigh);
  }
  return error == ERROR_SUCCESS ? TRUE : fail(error);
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

struct Claim {
  unsigned long id;
  dev_t device;
  ino_t inode;
  DWORD access;
  DWORD share;
};

struct Claims {
  std::mutex lock;
  std::vector<Claim> list;
  unsigned long next_id = 1;
};
Claims &claims() {
  static auto *instance = new Claims;
  return *instance;
}

// Whether a handle that shares `share` lets another open with `access`.
bool shares(DWORD share, DWORD access) {
  return ((access & GENERIC_READ) == 0 || (share & FILE_SHARE_READ) != 0) &&
         ((access & GENERIC_WRITE) == 0 || (share & FILE_SHARE_WRITE) != 0);
}

constexpr std::string_view device_prefix = "\\\\.\\";

struct Target {
  std::string path;
  bool interface_path = false; // the name is a HID interface path, which must name the device at `path`
};

// The node a Win32 name stands for; nothing for a name that must not be
// opened (a device name that would leave /dev, an interface path without a
// hidraw node).
std::optional<Target> resolve(std::string_view name) {
  if (name.starts_with(device_prefix)) {
    const std::string_view node = name.substr(device_prefix.size());
    if (node.empty() || node.find_first_of("/\\") != std::string_view::npos ||
        node.find("..") != std::string_view::npos) {
      return std::nullopt;
    }
    return Target{device_path("/dev/" + std::string(node))};
  }
  if (is_hid_interface_path(name)) {
    const std::optional<std::string> node = hid_interface_node(name);
    return node ? std::optional<Target>(Target{*node, true}) : std::nullopt;
  }
  return Target{std::string(name)};
}

// A pipe has no MSG_NOSIGNAL: SIGPIPE is held back for the write, and the one
// that a reader's absence raised is taken before it is let through again.
ssize_t write_without_sigpipe(int fd, const void *data, size_t size) {
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t written = write(fd, data, size);
  const int err = errno;
  if (written < 0 && err == EPIPE) {
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return written;
}

// The open() access mode for a CreateFileA access mask.
int open_access(DWORD access) {
  const bool reads = (access & GENERIC_READ) != 0;
  const bool writes = (access & GENERIC_WRITE) != 0;
  return reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
}

} // namespace

std::optional<ShareClaim> ShareClaim::take(dev_t device, ino_t inode, DWORD access, DWORD share) {
  Claims &all = claims();
  std::lock_guard guard(all.lock);
  for (const Claim &claim : all.list) {
    if (claim.device == device && claim.inode == inode &&
        !(shares(claim.share, access) && shares(share, claim.access))) {
      fail(ERROR_SHARING_VIOLATION);
      return std::nullopt;
    }
  }
  const unsigned long id = all.next_id++;
  all.list.push_back(Claim{id, device, inode, access, share});
  return ShareClaim(id);
}

ShareClaim::ShareClaim(ShareClaim &&other) noexcept : id_(std::exchange(other.id_, 0)) {}

ShareClaim::~ShareClaim() {
  if (id_ == 0) {
    return;
  }
  Claims &all = claims();
  std::lock_guard guard(all.lock);
  std::erase_if(all.list, [this](const Claim &claim) { return claim.id == id_; });
}

void Operation::finish(DWORD error) {
  pending_ = false;
  overlapped_->InternalHigh = done_ + (report_id_ && error == ERROR_SUCCESS ? 1 : 0);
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
      set.add(file->fd_.get(), write_ ? POLLOUT : POLLIN);
      if (timer_) {
        set.add(timer_.get(), POLLIN);
      }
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
    set.add(fd_.get(), op->write_ ? POLLOUT : POLLIN);
    if (op->timer_) {
      set.add(op->timer_.get(), POLLIN);
    }
  }
}

void File::close() {
  std::lock_guard guard(lock_);
  while (!pending_.empty()) {
    complete(0, ERROR_OPERATION_ABORTED);
  }
  line_.reset();
  fd_.reset();
  claim_.reset();
}

BOOL File::start(bool write, void *buffer, DWORD length, LPDWORD transferred, OVERLAPPED *overlapped) {
  if (transferred != nullptr) {
    *transferred = 0;
  }
  if ((buffer == nullptr && length > 0) || (overlapped_ && overlapped == nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // As hidclass does, a HID read must have room for a whole input report:
  // hidraw would cut a longer report to the buffer and drop the rest.
  if (!write && length < input_report_length_) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  std::shared_ptr<Event> event;
  if (overlapped != nullptr && overlapped->hEvent != nullptr) {
    event = handle_get_as<Event>(overlapped->hEvent);
    if (!event) {
      return FALSE;
    }
  }
  // A handle opened without FILE_FLAG_OVERLAPPED waits for its transfers.
  OVERLAPPED own{};
  OVERLAPPED *target = overlapped != nullptr ? overlapped : &own;
  auto op = std::make_shared<Operation>(weak_from_this(), target, event, write, static_cast<char *>(buffer), length);

  std::unique_lock guard(lock_);
  if (!fd_) {
    return fail(ERROR_INVALID_HANDLE);
  }
  // Room for the operation before it moves any byte: once started it must be kept.
  pending_.reserve(pending_.size() + 1);
  const bool queued_behind = std::any_of(pending_.begin(), pending_.end(), [&](const auto &other) {
    return other->write_ == write;
  });
  if (std::any_of(pending_.begin(), pending_.end(), [&](const auto &other) { return other->overlapped_ == target; })) {
    return fail(ERROR_INVALID_PARAMETER); // an OVERLAPPED serves one operation at a time
  }
  // An OVERLAPPED names where in a file the transfer starts, on any handle.
  if (kind_ == Kind::regular && overlapped != nullptr) {
    op->offset_ = static_cast<off_t>((ULONGLONG{target->OffsetHigh} << 32) | target->Offset);
  } else {
    op->offset_ = -1;
  }
  if (line_) {
    apply_timeouts(*op);
  } else if (!write) {
    op->fill_ = Operation::Fill::first;
  }
  if (!write && report_id_prefix_ && length > 0) {
    op->report_id_ = true;
    op->buffer_[0] = 0;
    ++op->buffer_;
    --op->length_;
  }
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
      if (!overlapped_ && op->offset_ >= 0) {
        // A synchronous handle's file pointer follows a transfer at an offset.
        lseek(fd_.get(), op->offset_ + static_cast<off_t>(op->done_), SEEK_SET);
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

int File::tty_fd() {
  std::lock_guard guard(lock_);
  if (!line_) {
    fail(ERROR_INVALID_FUNCTION);
    return -1;
  }
  return fd_.get();
}

COMMTIMEOUTS File::timeouts() {
  std::lock_guard guard(lock_);
  return timeouts_;
}

void File::set_timeouts(const COMMTIMEOUTS &timeouts) {
  std::lock_guard guard(lock_);
  timeouts_ = timeouts;
}

void File::advance() {
  bool reads_wait = false;
  bool writes_wait = false;
  for (size_t i = 0; i < pending_.size();) {
    Operation &op = *pending_[i];
    bool &waits = op.write_ ? writes_wait : reads_wait;
    if (!waits) {
      if (auto error = step(op)) {
        complete(i, *error);
        continue;
      }
      waits = true;
    }
    ++i;
  }
}

std::optional<DWORD> File::step(Operation &op) { return op.write_ ? step_write(op) : step_read(op); }

std::optional<DWORD> File::step_read(Operation &op) {
  for (;;) {
    if (op.done_ == op.length_) {
      return ERROR_SUCCESS;
    }
    const ssize_t got = transfer(op);
    if (got > 0) {
      op.done_ += static_cast<DWORD>(got);
      op.last_byte_ = op.gap_ != 0 ? monotonic_ns() : 0;
      if (op.fill_ == Operation::Fill::first || kind_ == Kind::regular) {
        return ERROR_SUCCESS;
      }
      continue;
    }
    if (got == 0) {
      if (kind_ == Kind::regular) {
        return op.done_ > 0 ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
      }
      if (kind_ == Kind::socket && !hung_up()) {
        return ERROR_SUCCESS; // an empty packet
      }
      return ERROR_DEVICE_NOT_CONNECTED; // the other end closed
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A node that hung up fails its reads (0 or EIO, ENODEV, ECONNRESET)
      // rather than blocking, so waiting again cannot spin on a hang-up.
      if (op.fill_ == Operation::Fill::available || timed_out(op)) {
        return ERROR_SUCCESS;
      }
      return std::nullopt;
    }
    return transfer_error(errno);
  }
}

std::optional<DWORD> File::step_write(Operation &op) {
  for (;;) {
    if (op.done_ == op.length_) {
      return ERROR_SUCCESS;
    }
    const ssize_t sent = transfer(op);
    if (sent > 0) {
      op.done_ += static_cast<DWORD>(sent);
      if (kind_ == Kind::regular) {
        return ERROR_SUCCESS;
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    // As for reads, a hang-up fails the write (EPIPE, EIO) instead.
    if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      return timed_out(op) ? std::optional<DWORD>(ERROR_SUCCESS) : std::nullopt;
    }
    return transfer_error(errno);
  }
}

ssize_t File::transfer(Operation &op) {
  char *at = op.buffer_ + op.done_;
  const size_t left = op.length_ - op.done_;
  if (op.offset_ >= 0) {
    const off_t position = op.offset_ + static_cast<off_t>(op.done_);
    return op.write_ ? pwrite(fd_.get(), at, left, position) : pread(fd_.get(), at, left, position);
  }
  if (op.write_) {
    // A socket or pipe whose reader went away must fail the write, not raise SIGPIPE.
    switch (kind_) {
    case Kind::socket:
      return send(fd_.get(), at, left, MSG_NOSIGNAL);
    case Kind::pipe:
      return write_without_sigpipe(fd_.get(), at, left);
    default:
      return write(fd_.get(), at, left);
    }
  }
  return read(fd_.get(), at, left);
}

void File::apply_timeouts(Operation &op) const {
  const COMMTIMEOUTS &t = timeouts_;
  const auto total = [&op](DWORD multiplier, DWORD constant) {
    // Milliseconds, kept far below what nanoseconds in 64 bits can hold.
    constexpr uint64_t longest = uint64_t{1} << 40;
    const uint64_t ms = std::min(uint64_t{multiplier} * op.length_ + constant, longest);
    return ms == 0 ? 0 : monotonic_ns() + static_cast<int64_t>(ms) * 1'000'000;
  };
  if (op.write_) {
    op.deadline_ = total(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    return;
  }
  const bool no_gap = t.ReadIntervalTimeout == MAXDWORD;
  if (no_gap && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
    op.fill_ = Operation::Fill::available;
  } else if (no_gap && t.ReadTotalTimeoutMultiplier == MAXDWORD && t.ReadTotalTimeoutConstant != MAXDWORD) {
    // What is there, or the first bytes to come within the constant.
    op.fill_ = Operation::Fill::first;
    op.deadline_ = total(0, t.ReadTotalTimeoutConstant);
  } else {
    op.fill_ = Operation::Fill::whole;
    op.deadline_ = total(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant);
    op.gap_ = no_gap ? 0 : static_cast<int64_t>(t.ReadIntervalTimeout) * 1'000'000;
  }
}

bool File::timed_out(Operation &op) const {
  int64_t next = op.deadline_;
  if (op.gap_ != 0 && op.done_ > 0 && (next == 0 || op.last_byte_ + op.gap_ < next)) {
    next = op.last_byte_ + op.gap_;
  }
  if (next == 0) {
    return false;
  }
  if (monotonic_ns() >= next) {
    return true;
  }
  if (!op.timer_) {
    op.timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  }
  const itimerspec at{{0, 0}, timespec_from_ns(next)};
  // Without a timer the waits still see the time run out, at the next wake-up.
  timerfd_settime(op.timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr);
  return false;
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

bool File::hung_up() const {
  pollfd entry{fd_.get(), POLLRDHUP, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP)) != 0;
}

} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                                     DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file) try {
  if (name == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (creation_disposition != OPEN_EXISTING || template_file != nullptr) {
    fail(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const std::optional<Target> target = resolve(name);
  if (!target) {
    fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  struct stat status {};
  if (stat(target->path.c_str(), &status) != 0) {
    fail_errno();
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISDIR(status.st_mode)) {
    fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A hidraw node is a HID device whatever name reached it: its reads get
  // the report id, its keyboard and mouse collections stay refused.
  const std::optional<HidrawFile> hid = hidraw_file_at(target->path, status);
  // An interface path names one device: one whose ids are not those of the
  // device now behind its node no longer exists.
  if (target->interface_path && !(hid && hid_interface_path_names(name, *hid))) {
    fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (hid && hid_refuses_access(*hid, access)) {
    fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<ShareClaim> claim = ShareClaim::take(status.st_dev, status.st_ino, access, share_mode);
  if (!claim) {
    return INVALID_HANDLE_VALUE;
  }
  UniqueFd fd;
  const bool socket_node = S_ISSOCK(status.st_mode);
  if (const int err = open_device_node(target->path, open_access(access), fd); err != 0) {
    fail_errno(err);
    return INVALID_HANDLE_VALUE;
  }
  const File::Kind kind = socket_node                 ? File::Kind::socket
                          : S_ISREG(status.st_mode)  ? File::Kind::regular
                          : S_ISFIFO(status.st_mode) ? File::Kind::pipe
                                                     : File::Kind::stream;
  auto file = std::make_shared<File>(std::move(fd), kind, (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0,
                                     hid ? hid->node : std::string(), hid && hid->report_id_prefix,
                                     hid ? hid->input_report_length : uint16_t{0}, std::move(*claim));
  HANDLE handle = handle_insert(std::move(file));
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
} catch (...) { return win32_failure(INVALID_HANDLE_VALUE); }

extern "C" BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) try {
  auto file = handle_get_as<File>(handle);
  return file ? file->start(false, buffer, count, read, overlapped) : FALSE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written,
                                 LPOVERLAPPED overlapped) try {
  auto file = handle_get_as<File>(handle);
  // The buffer is only read from: an operation's buffer is shared by both directions.
  return file ? file->start(true, const_cast<void *>(buffer), count, written, overlapped) : FALSE;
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
      if (wait_any(&waited, 1, INFINITE, 0) == WAIT_FAILED) {
        return FALSE;
      }
    } else {
      waited->signalled(); // moves the operation on, consumes nothing
    }
    // Still running: not waited for, or the event was set by someone else.
    if (load_status(*overlapped) == status_pending) {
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
