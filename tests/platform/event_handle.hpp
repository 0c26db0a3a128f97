// An event closed at the end of its scope.
#pragma once

#include <windows.h>

struct EventHandle {
  HANDLE handle;
  EventHandle(bool manual, bool initial) : handle(CreateEventA(nullptr, manual, initial, nullptr)) {}
  ~EventHandle() { CloseHandle(handle); }
  EventHandle(const EventHandle &) = delete;
  EventHandle &operator=(const EventHandle &) = delete;
  operator HANDLE() const { return handle; }
};
