/*
 * Counts whole base periods on the system clock and passes the count to one tick callback from
 * inside the kopoll loop. The first timerres_begin fixes the period, the starting time and the
 * registration; after that, read_callback handles an expiry by advancing base_time and due_time
 * together and arming the timer again. Because the schedule moves by whole periods and not to the
 * current time, callback delays do not accumulate as drift. timerres_end undoes the start when the
 * last user leaves.
 */
#include <windows.h>

#include <koinput/timerres.h>

#include "common/windows/proc_address.hpp"
#include "common/windows/report.hpp"
#include "timer/windows/timerres_schedule.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using query_resolution_fn = LONG(NTAPI *)(PULONG coarsest, PULONG finest, PULONG current);
using set_resolution_fn = LONG(NTAPI *)(ULONG desired, BOOLEAN set, PULONG current);

HANDLE waitable_timer = nullptr;
ULONG tick_period = 0;
// The system time, in 100-ns units, up to which periods have been delivered; due_time stays one
// tick_period after it.
LONGLONG base_time = 0;
LARGE_INTEGER due_time{};
timerres_tick_callback timer_cb = nullptr;
kopoll_register_fn fp_register = nullptr;
kopoll_remove_fn fp_remove = nullptr;
int user_count = 0;
query_resolution_fn query_resolution = nullptr;
set_resolution_fn set_resolution = nullptr;

LONGLONG system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<LONGLONG>((ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

void move_base(LONGLONG base) {
  base_time = base;
  // A positive due time is absolute for SetWaitableTimer, which is why the schedule uses system
  // time.
  due_time.QuadPart = base_time + tick_period;
}

} // namespace

// The period must not be 0, as it is a divisor. With period 5000 and base 0, a now of 12000 gives
// 2 periods and leaves the base alone, so the remaining 2000 units count towards the next tick. At
// that period the count is capped at 858993, about seven minutes.
timerres_elapsed timerres_periods(LONGLONG now, LONGLONG base, ULONG period) {
  const LONGLONG step = period;
  const LONGLONG elapsed = now - base;
  if (elapsed < 0) {
    return {0, now};
  }
  const LONGLONG periods = elapsed / step;
  const LONGLONG most = UINT32_MAX / step;
  if (periods > most) {
    return {static_cast<unsigned int>(most), now - most * step};
  }
  return {static_cast<unsigned int>(periods), base};
}

namespace {

unsigned int elapsed_periods() {
  const timerres_elapsed elapsed = timerres_periods(system_time(), base_time, tick_period);
  if (elapsed.base != base_time) {
    move_base(elapsed.base);
  }
  return elapsed.count;
}

// A period argument of 0 makes the timer fire once, so ticks stop unless read_callback arms it
// after each expiry.
bool arm(koreport::Where where = {}) {
  if (!SetWaitableTimer(waitable_timer, &due_time, 0, nullptr, nullptr, FALSE)) {
    report_last_error("SetWaitableTimer", where);
    return false;
  }
  return true;
}

int timerres_close_callback(int) { return -1; }

// The base timer's read callback: deliver every whole period that has passed,
// including those that pass while the callbacks run, then re-arm.
int read_callback(int) {
  unsigned int count = elapsed_periods();
  int result = 0;
  for (;;) {
    const int answer = timer_cb(count);
    if (answer < 0) {
      result = -1;
    } else if (answer != 0 && result != -1) {
      result = 1;
    }
    // The product fits in 32 bits because timerres_periods caps count. With period 5000 and count
    // 2, both times move on by 10000.
    const uint32_t advance = count * static_cast<uint32_t>(tick_period);
    base_time += advance;
    due_time.QuadPart += advance;
    if (!arm()) {
      return -1;
    }
    // Counted after arming, so periods that passed during the callback are delivered in another
    // round before control returns to the loop.
    count = elapsed_periods();
    if (count == 0) {
      return result;
    }
  }
}

int start_timer() {
  ULONG coarsest = 0;
  ULONG finest = 0;
  query_resolution(&coarsest, &finest, &tick_period);
  // Overwrites tick_period with the resolution now in force; this must come before move_base,
  // which derives due_time from it.
  set_resolution(finest, TRUE, &tick_period);
  std::printf("Timer resolution: min=%lu max=%lu current=%lu\n", static_cast<unsigned long>(coarsest),
              static_cast<unsigned long>(finest), static_cast<unsigned long>(tick_period));
  move_base(system_time());
  if (!arm()) {
    return -1;
  }
  return fp_register(waitable_timer, 0, read_callback, nullptr, timerres_close_callback);
}

void fatal(const char *call, koreport::Where where = {}) {
  report_last_error(call, where);
  std::exit(-1);
}

} // namespace

// Run before main: the one waitable timer and the resolution calls.
[[gnu::constructor(101)]] static void timerres_init() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) {
    fatal("GetModuleHandle ntdll.dll");
  }
  query_resolution = proc_address<query_resolution_fn>(ntdll, "NtQueryTimerResolution");
  if (query_resolution == nullptr) {
    fatal("GetProcAddress NtQueryTimerResolution");
  }
  set_resolution = proc_address<set_resolution_fn>(ntdll, "NtSetTimerResolution");
  if (set_resolution == nullptr) {
    fatal("GetProcAddress NtSetTimerResolution");
  }
  waitable_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  if (waitable_timer == nullptr) {
    fatal("CreateWaitableTimer");
  }
}

// Runs after main, before the timers' own finaliser releases the base tick.
[[gnu::destructor(102)]] static void timerres_exit() { CloseHandle(waitable_timer); }

extern "C" int timerres_begin(kopoll_register_fn register_fn, kopoll_remove_fn remove_fn,
                              timerres_tick_callback tick_fn) {
  if (register_fn == nullptr) {
    report_message("fp_register is NULL");
    return -1;
  }
  if (remove_fn == nullptr) {
    report_message("fp_remove is NULL");
    return -1;
  }
  if (tick_fn == nullptr) {
    report_message("timer_cb is NULL");
    return -1;
  }
  // Counted before the start, so that a failed start can go through timerres_end, which brings the
  // count back to 0 and withdraws the resolution request.
  if (++user_count > 1) {
    return static_cast<int>(tick_period);
  }
  timer_cb = tick_fn;
  fp_register = register_fn;
  fp_remove = remove_fn;
  if (start_timer() < 0) {
    timerres_end();
    return -1;
  }
  return static_cast<int>(tick_period);
}

extern "C" void timerres_end(void) {
  if (user_count <= 0) {
    return;
  }
  if (--user_count == 0) {
    set_resolution(0, FALSE, &tick_period);
    // The timer leaves the loop but its handle stays open, so a later first user can start it
    // again.
    fp_remove(waitable_timer);
  }
}
