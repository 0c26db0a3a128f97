// The timer tests' helpers: the wall clock as a FILETIME count, and a
// waitable timer closed at the end of its scope.
#pragma once

#include <windows.h>

constexpr LONGLONG ms = 10'000; // 100-ns units

inline LONGLONG now_filetime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONGLONG>((ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

struct TimerHandle {
  HANDLE handle;
  explicit TimerHandle(bool manual) : handle(CreateWaitableTimerA(nullptr, manual, nullptr)) {}
  ~TimerHandle() { CloseHandle(handle); }
  bool set(LONGLONG due, LONG period = 0) const {
    LARGE_INTEGER when;
    when.QuadPart = due;
    return SetWaitableTimer(handle, &when, period, nullptr, nullptr, FALSE) != FALSE;
  }
};
