#include <windows.h>

#include <koinput/async.h>
#include <koinput/kopoll.h>

#include "common/windows/async_slot.hpp"
#include "common/windows/guard.hpp"
#include "common/windows/proc_address.hpp"
#include "common/windows/report.hpp"

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int device_count = ASYNC_MAX_DEVICES;
constexpr unsigned int queue_length = 2;
static_assert(sizeof(AsyncSlot::write_queue) / sizeof(AsyncWrite) == queue_length, "one write in flight, one waiting");

using cancel_io_ex_fn = BOOL(WINAPI *)(HANDLE file, LPOVERLAPPED overlapped);

AsyncSlot slots[device_count];
cancel_io_ex_fn cancel_io_ex = nullptr;

// The start state: no handle, no events, everything else zero.
void reset(AsyncSlot &slot) {
  slot = AsyncSlot{};
  slot.handle = INVALID_HANDLE_VALUE;
  slot.read_overlapped.hEvent = INVALID_HANDLE_VALUE;
  slot.write_overlapped.hEvent = INVALID_HANDLE_VALUE;
}

bool is_open(const AsyncSlot &slot) { return slot.handle != INVALID_HANDLE_VALUE; }

// The open slot of a device id; null after the report of an id outside the
// table or of a free slot.
AsyncSlot *open_slot(int device, koreport::Where where = {}) {
  if (device < 0 || device >= device_count) {
    report_format(where, "invalid device (%d)", device);
    return nullptr;
  }
  AsyncSlot &slot = slots[device];
  if (!is_open(slot)) {
    report_format(where, "no such device (%d)", device);
    return nullptr;
  }
  return &slot;
}

// A data buffer that is missing while bytes are asked for.
bool buffer_missing(const void *buffer, unsigned int count, koreport::Where where = {}) {
  if (buffer == nullptr && count > 0) {
    report_message("the buffer is NULL", where);
    return true;
  }
  return false;
}

// HID devices (a vendor id is set) get a leading report id 0 removed: the
// reader sees the payload of a device without numbered reports. The count
// that is left.
unsigned int strip_report_id(const AsyncSlot &slot, void *buffer, unsigned int count) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  if (slot.hid_info.vendor_id != 0 && count > 0 && bytes[0] == 0) {
    std::memmove(bytes, bytes + 1, count - 1);
    return count - 1;
  }
  return count;
}

char *duplicate(const char *text) {
  const size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(std::malloc(size));
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
  }
  return copy;
}

// Takes a slot for a freshly opened handle, which is closed on failure.
int add_device(HANDLE handle, const char *path, int print) {
  for (const AsyncSlot &slot : slots) {
    if (slot.path != nullptr && std::strcmp(slot.path, path) == 0) {
      if (print) {
        report_at({}, "add_device %s: device already opened", path);
      }
      CloseHandle(handle);
      return -1;
    }
  }
  const auto free_slot = std::find_if(std::begin(slots), std::end(slots), [](const AsyncSlot &s) { return !is_open(s); });
  if (free_slot == std::end(slots)) {
    CloseHandle(handle);
    return -1;
  }
  char *copy = duplicate(path);
  if (copy == nullptr) {
    report_at({}, "add_device %s: can't duplicate path", path);
    CloseHandle(handle);
    return -1;
  }
  free_slot->path = copy;
  free_slot->handle = handle;
  return static_cast<int>(free_slot - slots);
}

// The read event, then the write event (auto-reset: each completion is seen
// by one wait).
int set_overlapped(int device) {
  AsyncSlot &slot = slots[device];
  for (OVERLAPPED *overlapped : {&slot.read_overlapped, &slot.write_overlapped}) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
      report_last_error("CreateEvent");
      async_close(device);
      return -1;
    }
    overlapped->hEvent = event;
  }
  return device;
}

// Cancels what may be outstanding on `overlapped` and waits for it, so that
// its buffer may be freed. Nothing outstanding, and the abort itself, are
// what is expected and say nothing.
void cancel_outstanding(const AsyncSlot &slot, OVERLAPPED &overlapped, koreport::Where where = {}) {
  if (overlapped.hEvent == INVALID_HANDLE_VALUE) {
    return;
  }
  if (!cancel_io_ex(slot.handle, &overlapped)) {
    if (GetLastError() != ERROR_NOT_FOUND) {
      report_last_error("CancelIoEx", where);
    }
    return;
  }
  DWORD bytes = 0;
  if (!GetOverlappedResult(slot.handle, &overlapped, &bytes, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED) {
    report_last_error("GetOverlappedResult", where);
  }
}

void drop_first_write(AsyncSlot &slot) {
  std::swap(slot.write_queue[0], slot.write_queue[1]);
  slot.write_queue[1].length = 0;
  --slot.write_queue_count;
}

enum class Sent { pending, nothing, done, failed };

// Starts the write at the head of the queue. A write done at once gives its
// byte count; one that reports 0 bytes has sent nothing yet. Reports name
// write_internal, the step that sends.
Sent send_first(AsyncSlot &slot, DWORD &bytes) {
  const AsyncWrite &entry = slot.write_queue[0];
  bytes = 0;
  if (!WriteFile(slot.handle, entry.buffer, entry.length, nullptr, &slot.write_overlapped)) {
    if (GetLastError() == ERROR_IO_PENDING) {
      return Sent::pending;
    }
    report_last_error("WriteFile", koreport::Where::in("write_internal"));
    return Sent::failed;
  }
  if (!GetOverlappedResult(slot.handle, &slot.write_overlapped, &bytes, FALSE)) {
    report_last_error("GetOverlappedResult", koreport::Where::in("write_internal"));
    return Sent::failed;
  }
  return bytes == 0 ? Sent::nothing : Sent::done;
}

// Sends the head of the queue: 0 while it is pending (or sent nothing yet),
// the bytes when it was written at once, -1 when it failed; a write that is
// over leaves the queue.
int write_internal(AsyncSlot &slot) {
  DWORD bytes = 0;
  switch (send_first(slot, bytes)) {
  case Sent::pending:
  case Sent::nothing:
    return 0;
  case Sent::failed:
    drop_first_write(slot);
    return -1;
  case Sent::done:
    break;
  }
  drop_first_write(slot);
  return static_cast<int>(bytes);
}

// Appends a copy of the write, padded with zeros to the device's write size.
int queue_write(AsyncSlot &slot, const void *buffer, unsigned int count) {
  if (slot.write_queue_count == queue_length) {
    report_format({}, "no space left in write queue for device (%s)", slot.path);
    return -1;
  }
  const unsigned int length = std::max(count, slot.write_size);
  const unsigned int room = std::max(length, 1U);
  AsyncWrite &entry = slot.write_queue[slot.write_queue_count];
  if (entry.capacity < room) {
    void *grown = std::malloc(room);
    if (grown == nullptr) {
      report_failed("malloc");
      return -1;
    }
    std::free(entry.buffer);
    entry.buffer = grown;
    entry.capacity = room;
  }
  if (count > 0) {
    std::memcpy(entry.buffer, buffer, count);
  }
  std::memset(static_cast<unsigned char *>(entry.buffer) + count, 0, length - count);
  entry.length = length;
  ++slot.write_queue_count;
  return 0;
}

// Hands the completed read to the reader, then starts the next one. A read
// that completes at once stays completed: its event is set, and the loop
// delivers it on its next pass, so that a device whose reports are always
// ready cannot keep the loop from its other handles and timers. False, after
// a report, when no read is under way or done.
bool start_overlapped_read(int device) {
  AsyncSlot &slot = slots[device];
  if (slot.read_count != 0 && slot.fp_read != nullptr) {
    const HANDLE handle = slot.handle;
    const unsigned int count = strip_report_id(slot, slot.read_buffer, slot.read_count);
    slot.fp_read(slot.user, slot.read_buffer, static_cast<int>(count));
    // A reader that closed its device from the callback ends the reading.
    if (slot.handle != handle) {
      return true;
    }
  }
  slot.read_count = 0;
  if (slot.read_buffer == nullptr) {
    report_message("the read buffer is NULL");
    return false;
  }
  // An empty read completes at once, again and again: it would turn the
  // loop for nothing.
  if (slot.read_size == 0) {
    report_message("the read size is 0");
    return false;
  }
  std::memset(slot.read_buffer, 0, slot.read_size);
  if (!ReadFile(slot.handle, slot.read_buffer, slot.read_size, nullptr, &slot.read_overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    // No read is outstanding any more: the device is read no further.
    report_last_error("ReadFile");
    return false;
  }
  return true;
}

int read_callback(int device) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  DWORD bytes = 0;
  if (!GetOverlappedResult(slot->handle, &slot->read_overlapped, &bytes, FALSE)) {
    report_last_error("GetOverlappedResult");
    return -1;
  }
  slot->read_count = bytes;
  start_overlapped_read(device);
  return 0;
}

int write_callback(int device) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  int result = 0;
  DWORD completed = 0;
  if (!GetOverlappedResult(slot->handle, &slot->write_overlapped, &completed, FALSE)) {
    report_last_error("GetOverlappedResult");
    result = -1;
  }
  // The finished write leaves the queue; the next one goes out. Writes done
  // at once or failed at once leave too, until one is pending.
  while (slot->write_queue_count != 0) {
    drop_first_write(*slot);
    if (slot->write_queue_count == 0) {
      break;
    }
    DWORD bytes = 0;
    const Sent sent = send_first(*slot, bytes);
    if (sent == Sent::pending || sent == Sent::nothing) {
      break;
    }
    if (sent == Sent::failed) {
      result = -1;
    }
  }
  if (slot->fp_write != nullptr) {
    slot->fp_write(slot->user, result == 0 ? static_cast<int>(completed) : -1);
  }
  return result;
}

int close_callback(int device) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  return slot->fp_close != nullptr ? slot->fp_close(slot->user) : 0;
}

// The rest of a transfer that went pending: wait up to `timeout` ms, cancel
// when the time runs out. The bytes transferred, or -1. Reports name the
// caller, `function`.
int wait_transfer(AsyncSlot &slot, OVERLAPPED &overlapped, unsigned int length, unsigned int timeout,
                  const char *expired, const char *function) {
  DWORD bytes = 0;
  switch (WaitForSingleObject(overlapped.hEvent, timeout)) {
  case WAIT_OBJECT_0:
    if (!GetOverlappedResult(slot.handle, &overlapped, &bytes, FALSE)) {
      report_last_error("GetOverlappedResult", koreport::Where::in(function));
      return -1;
    }
    return static_cast<int>(bytes);
  case WAIT_TIMEOUT:
    if (!cancel_io_ex(slot.handle, &overlapped)) {
      report_last_error("CancelIoEx", koreport::Where::in(function));
      return -1;
    }
    if (!GetOverlappedResult(slot.handle, &overlapped, &bytes, TRUE) && GetLastError() != ERROR_OPERATION_ABORTED) {
      report_last_error("GetOverlappedResult", koreport::Where::in(function));
      return -1;
    }
    if (bytes != length) {
      report_message(expired, koreport::Where::in(function));
    }
    return static_cast<int>(bytes);
  default:
    report_last_error("WaitForSingleObject", koreport::Where::in(function));
    return -1;
  }
}

} // namespace

AsyncSlot *async_slot(int device) { return device >= 0 && device < device_count ? &slots[device] : nullptr; }

// Runs before main: every slot free, and CancelIoEx found.
[[gnu::constructor(103)]] static void setup_cancel_io() {
  for (AsyncSlot &slot : slots) {
    reset(slot);
  }
  HMODULE kernel32 = GetModuleHandleA("KERNEL32");
  if (kernel32 != nullptr) {
    cancel_io_ex = proc_address<cancel_io_ex_fn>(kernel32, "CancelIoEx");
  }
  if (cancel_io_ex == nullptr) {
    report_last_error("GetProcAddress");
    std::exit(-1);
  }
}

// Runs after main: whatever is still open is closed, its I/O cancelled.
[[gnu::destructor(103)]] static void async_close_all() {
  for (int device = 0; device < device_count; ++device) {
    if (is_open(slots[device])) {
      async_close(device);
    }
  }
}

extern "C" int async_open_path(const char *path, int print) {
  if (path == nullptr) {
    return -1;
  }
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (print || last_error_is_out_of_memory()) {
      report_last_error("CreateFile");
    }
    return -1;
  }
  const int device = add_device(handle, path, print);
  if (device < 0) {
    return -1;
  }
  return set_overlapped(device);
}

extern "C" int async_set_read_size(int device, unsigned int size) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  if (slot->read_capacity < size) {
    // The buffer may only move while no read is outstanding into it.
    DWORD bytes = 0;
    if (!GetOverlappedResult(slot->handle, &slot->read_overlapped, &bytes, FALSE) &&
        GetLastError() == ERROR_IO_INCOMPLETE) {
      report_message("a read is outstanding");
      return -1;
    }
    void *grown = std::realloc(slot->read_buffer, size);
    if (grown == nullptr) {
      report_message("can't allocate a buffer");
      return -1;
    }
    slot->read_buffer = grown;
    slot->read_capacity = size;
  }
  slot->read_size = size;
  return 0;
}

extern "C" int async_register(int device, int user, async_read_callback fp_read, async_write_callback fp_write,
                              async_close_callback fp_close, kopoll_register_fn fp_register) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  if (fp_register == nullptr) {
    report_message("fp_register is NULL");
    return -1;
  }
  // The loop knows the device before its first read starts, so that a read
  // done at once is delivered by the loop's next pass, to these callbacks.
  const HANDLE read_event = slot->read_overlapped.hEvent;
  const HANDLE write_event = slot->write_overlapped.hEvent;
  const auto withdraw = [&](bool write_registered) {
    if (fp_read != nullptr) {
      kopoll_remove_handle(read_event);
    }
    if (write_registered) {
      kopoll_remove_handle(write_event);
    }
    return -1;
  };
  if (fp_read != nullptr && fp_register(read_event, device, read_callback, nullptr, close_callback) == -1) {
    return -1;
  }
  if (fp_register(write_event, device, nullptr, write_callback, close_callback) == -1) {
    return withdraw(false);
  }
  // A reader whose first read cannot start would never hear from its device:
  // the registration is undone and the device stays open as it was. (The
  // start hands nothing to a reader: no completed read waits in the slot.)
  if (fp_read != nullptr && !start_overlapped_read(device)) {
    return withdraw(true);
  }
  slot->user = user;
  slot->fp_read = fp_read;
  slot->fp_write = fp_write;
  slot->fp_close = fp_close;
  return 0;
}

extern "C" int async_write(int device, const void *buffer, unsigned int count) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr || buffer_missing(buffer, count)) {
    return -1;
  }
  if (queue_write(*slot, buffer, count) < 0) {
    return -1;
  }
  if (slot->write_queue_count > 1) {
    return 0; // goes out when the one in flight completes
  }
  return write_internal(*slot);
}

extern "C" int async_read_timeout(int device, void *buffer, unsigned int count, unsigned int timeout) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr || buffer_missing(buffer, count)) {
    return -1;
  }
  if (count > 0) {
    std::memset(buffer, 0, count);
  }
  int result = 0;
  if (ReadFile(slot->handle, buffer, count, nullptr, &slot->read_overlapped)) {
    // Done at once, with what came: a report or a serial read may be shorter
    // than the buffer.
    DWORD bytes = 0;
    if (!GetOverlappedResult(slot->handle, &slot->read_overlapped, &bytes, FALSE)) {
      report_last_error("GetOverlappedResult");
      return -1;
    }
    result = static_cast<int>(bytes);
  } else {
    if (GetLastError() != ERROR_IO_PENDING) {
      report_last_error("ReadFile");
      return -1;
    }
    result = wait_transfer(*slot, slot->read_overlapped, count, timeout, "ReadFile failed: timeout expired.",
                           "async_read_timeout");
  }
  if (result > 0) {
    result = static_cast<int>(strip_report_id(*slot, buffer, static_cast<unsigned int>(result)));
  }
  return result;
}

extern "C" int async_write_timeout(int device, const void *buffer, unsigned int count, unsigned int timeout) try {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr || buffer_missing(buffer, count)) {
    return -1;
  }
  // A short report goes out padded with zeros to the write size; the
  // caller's buffer is never read past its count.
  const unsigned int length = std::max(count, slot->write_size);
  std::vector<unsigned char> padded;
  const void *data = buffer;
  if (length > count) {
    padded.assign(length, 0);
    if (count > 0) {
      std::memcpy(padded.data(), buffer, count);
    }
    data = padded.data();
  }
  if (WriteFile(slot->handle, data, length, nullptr, &slot->write_overlapped)) {
    return static_cast<int>(length);
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    report_last_error("WriteFile");
    return -1;
  }
  return wait_transfer(*slot, slot->write_overlapped, length, timeout, "WriteFile failed: timeout expired.",
                       "async_write_timeout");
} catch (...) { return entry_failure(-1); }

extern "C" int async_close(int device) {
  AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  cancel_outstanding(*slot, slot->read_overlapped);
  cancel_outstanding(*slot, slot->write_overlapped);
  // The slot is free before anything of it is released, so that nothing
  // that fails on the way can leave it holding what is already gone.
  const AsyncSlot closed = *slot;
  reset(*slot);
  for (const AsyncWrite &entry : closed.write_queue) {
    std::free(entry.buffer);
  }
  std::free(closed.read_buffer);
  std::free(closed.path);
  for (HANDLE event : {closed.read_overlapped.hEvent, closed.write_overlapped.hEvent}) {
    if (event != INVALID_HANDLE_VALUE) {
      kopoll_remove_handle(event);
    }
  }
  for (HANDLE handle : {closed.read_overlapped.hEvent, closed.write_overlapped.hEvent, closed.handle}) {
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
    }
  }
  return 0;
}
