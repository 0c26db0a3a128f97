// The wait tests' helpers: an event closed at the end of its scope, a
// zero-time-out test, and a handle with its low two bits set.
#pragma once

#include <windows.h>

#include <cstdint>

struct EventHandle {
  HANDLE handle;
  EventHandle(bool manual, bool initial) : handle(CreateEventA(nullptr, manual, initial, nullptr)) {}
  ~EventHandle() { CloseHandle(handle); }
  EventHandle(const EventHandle &) = delete;
  EventHandle &operator=(const EventHandle &) = delete;
  operator HANDLE() const { return handle; }
};

inline bool is_signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

inline HANDLE tagged(HANDLE handle, uintptr_t bits) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(handle) | bits);
}
