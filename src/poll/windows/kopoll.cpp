#include <winsock2.h>
#include <windows.h>

#include <koinput/kopoll.h>

#include "common/windows/report.hpp"

#include <array>

namespace {

struct Slot {
  int fd;
  int user;
  HANDLE handle;
  kopoll_callback fp_read;
  kopoll_callback fp_write;
  kopoll_callback fp_close;
};

constexpr int slot_count = KOPOLL_SLOTS;
static_assert(slot_count == MAXIMUM_WAIT_OBJECTS - 1, "one wait entry stays free for queued input");

Slot slots[slot_count];
int high_water = 0;
kopoll_rawinput_callback rawinput_callback = nullptr;

bool is_free(const Slot &slot) { return slot.handle == INVALID_HANDLE_VALUE; }
bool is_watched(const Slot &slot) { return slot.fp_read != nullptr || slot.fp_write != nullptr; }

void clear(Slot &slot) { slot = Slot{-1, 0, INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr}; }

// The slot that already holds what is registered, else the first free one;
// -1 with "no slot available" when the table is full.
template <class Holds> int choose_slot(Holds holds, koreport::Where where = {}) {
  for (int i = 0; i < slot_count; ++i) {
    if (holds(slots[i])) {
      return i;
    }
  }
  for (int i = 0; i < slot_count; ++i) {
    if (is_free(slots[i])) {
      return i;
    }
  }
  report_message("no slot available", where);
  return -1;
}

void raise_high_water(int index) {
  if (index > high_water) {
    high_water = index;
  }
}

// The callbacks checks that both registrations make, in their order; true
// when the registration may go on.
bool callbacks_valid(kopoll_callback fp_read, kopoll_callback fp_write, kopoll_callback fp_close,
                     koreport::Where where = {}) {
  if (fp_close == nullptr) {
    report_message("fp_close is mandatory", where);
    return false;
  }
  if (fp_read == nullptr && fp_write == nullptr) {
    report_message("fp_read and fp_write are NULL", where);
    return false;
  }
  return true;
}

// Readiness of a slot that the wait itself did not report: a zero time-out
// test. A handle that fails it can no longer be waited on (it was closed
// behind the loop's back): it is reported once and its slot leaves the
// waits, or every later wait would fail on it.
bool test_ready(Slot &slot, bool &retired) {
  const DWORD result = WaitForSingleObject(slot.handle, 0);
  if (result == WAIT_FAILED) {
    report_last_error("WaitForSingleObject", koreport::Where::in("kopoll"));
    slot.fp_read = nullptr;
    slot.fp_write = nullptr;
    retired = true;
    return false;
  }
  return result == WAIT_OBJECT_0;
}

// A ready socket slot: what the socket reports decides which callback runs.
bool dispatch_socket(const Slot slot) {
  WSANETWORKEVENTS events;
  if (WSAEnumNetworkEvents(static_cast<SOCKET>(slot.fd), slot.handle, &events) == SOCKET_ERROR) {
    report_last_error("WSAEnumNetworkEvents", koreport::Where::in("kopoll"));
    slot.fp_close(slot.user);
    return false;
  }
  if ((events.lNetworkEvents & FD_READ) == 0) {
    return false; // FD_CLOSE alone calls nothing
  }
  if (events.iErrorCode[FD_READ_BIT] != 0) {
    report_message("iErrorCode[FD_READ_BIT] is set", koreport::Where::in("kopoll"));
    slot.fp_close(slot.user);
    return false;
  }
  return slot.fp_read(slot.user) != 0;
}

// A ready handle slot: read, then write. A read callback that frees or
// replaces its own slot does not get the write callback of what is there now.
bool dispatch_handle(int index) {
  const Slot slot = slots[index];
  bool done = false;
  if (slot.fp_read != nullptr) {
    done = slot.fp_read(slot.user) != 0;
  }
  const Slot &now = slots[index];
  if (now.handle == slot.handle && now.fp_write != nullptr) {
    done = (now.fp_write(now.user) != 0) || done;
  }
  return done;
}

} // namespace

// Runs before main, with the other module initialisers.
[[gnu::constructor(102)]] static void kopoll_init() {
  for (Slot &slot : slots) {
    clear(slot);
  }
}

extern "C" int kopoll_register_fd(int fd, int user, kopoll_callback fp_read, kopoll_callback fp_write,
                                  kopoll_callback fp_close) {
  if (fd < 0) {
    report_message("fd is invalid");
    return -1;
  }
  if (!callbacks_valid(fp_read, fp_write, fp_close)) {
    return -1;
  }
  // Sockets are selected for reads and closes only: a write callback alone
  // would hold a slot that is never dispatched.
  if (fp_read == nullptr) {
    report_message("fp_read is mandatory for a socket");
    return -1;
  }
  const int index = choose_slot([fd](const Slot &slot) { return slot.fd == fd; });
  if (index < 0) {
    return -1;
  }
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    report_last_error("CreateEvent");
    return -1;
  }
  if (WSAEventSelect(static_cast<SOCKET>(fd), event, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
    report_message("WSAEventSelect failed.");
    WSACloseEvent(event);
    return -1;
  }
  Slot &slot = slots[index];
  // A socket registered again keeps its slot; its earlier event goes.
  if (!is_free(slot)) {
    WSACloseEvent(slot.handle);
  }
  slot = Slot{fd, user, event, fp_read, nullptr, fp_close};
  raise_high_water(index);
  return 0;
}

extern "C" int kopoll_register_handle(void *handle, int user, kopoll_callback fp_read, kopoll_callback fp_write,
                                      kopoll_callback fp_close) {
  if (handle == INVALID_HANDLE_VALUE) {
    report_message("handle is invalid");
    return -1;
  }
  if (!callbacks_valid(fp_read, fp_write, fp_close)) {
    return -1;
  }
  const int index = choose_slot([handle](const Slot &slot) { return slot.handle == handle; });
  if (index < 0) {
    return -1;
  }
  slots[index] = Slot{-1, user, handle, fp_read, fp_write, fp_close};
  raise_high_water(index);
  return 0;
}

extern "C" void kopoll_remove_fd(int fd) {
  // Handle slots hold fd -1 too: only a socket slot may match, or a stray
  // remove of -1 would close some other module's handle.
  if (fd < 0) {
    return;
  }
  for (Slot &slot : slots) {
    if (slot.fd == fd) {
      WSACloseEvent(slot.handle);
      clear(slot);
      return;
    }
  }
}

extern "C" void kopoll_remove_handle(void *handle) {
  for (Slot &slot : slots) {
    if (slot.handle == handle && !is_free(slot)) {
      clear(slot);
      return;
    }
  }
}

extern "C" void kopoll_set_rawinput_callback(kopoll_rawinput_callback callback) { rawinput_callback = callback; }

extern "C" void kopoll(void) {
  for (;;) {
    // 1. The wait list, rebuilt each turn: callbacks change the table.
    //    Sized by the high-water mark, on the stack: the loop never allocates.
    std::array<HANDLE, slot_count> list;
    DWORD count = 0;
    for (int i = 0; i <= high_water; ++i) {
      if (is_watched(slots[i])) {
        list[count++] = slots[i].handle;
      }
    }

    // 2. Sleep until a handle is signalled or raw input is queued.
    //    A wait that failed (mostly on a handle that is no longer valid)
    //    goes on to the pass, whose tests find such a handle and take it out
    //    of the waits, and serve what is ready meanwhile.
    const kopoll_rawinput_callback rawinput = rawinput_callback;
    const DWORD woke = MsgWaitForMultipleObjects(count, list.data(), FALSE, INFINITE, rawinput ? QS_RAWINPUT : 0);
    const bool failed = woke == WAIT_FAILED;
    const DWORD wait_error = GetLastError();

    // 3. Raw input first, whatever woke the wait: its messages are not
    //    handles, and the window procedure must see them before slot callbacks
    //    that may depend on the input state.
    if (!failed && rawinput != nullptr && GetQueueStatus(QS_RAWINPUT) != 0) {
      rawinput();
    }

    // 4. One pass in slot order, each slot read afresh. The slot the wait
    //    reported is known ready; every other one is tested without waiting,
    //    so that everything signalled together is served by one wake-up. No
    //    slot above the high-water mark was ever taken; the mark is read on
    //    each step, as a callback may take a slot above it.
    const bool woke_on_handle = woke < WAIT_OBJECT_0 + count;
    bool done = false;
    bool retired = false;
    for (int i = 0; i <= high_water; ++i) {
      Slot &slot = slots[i];
      if (!is_watched(slot)) {
        continue;
      }
      const bool ready =
          (woke_on_handle && list[woke - WAIT_OBJECT_0] == slot.handle) || test_ready(slot, retired);
      if (!ready) {
        continue;
      }
      if (slot.fd >= 0) {
        done = dispatch_socket(slot) || done;
      } else {
        done = dispatch_handle(i) || done;
      }
    }

    // A failure that no slot explains is reported as the wait's own.
    if (failed && !retired) {
      SetLastError(wait_error);
      report_last_error("MsgWaitForMultipleObjects");
    }

    // 5. Back to sleep unless a callback asked to return.
    if (done) {
      return;
    }
  }
}
