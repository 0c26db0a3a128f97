#include "time.hpp"

#include "clock.hpp"
#include "errors.hpp"
#include "exports.hpp"
#include "guard.hpp"
#include "handles.hpp"
#include "unique_fd.hpp"

#include <sys/timerfd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>

namespace koplatform {
namespace {

constexpr NTSTATUS status_success = 0;
constexpr NTSTATUS status_timer_resolution_not_set = static_cast<NTSTATUS>(0xC0000245L);
constexpr NTSTATUS status_no_memory = static_cast<NTSTATUS>(0xC0000017L);
// As on Windows: 15.625 ms without a request, 0.5 ms at the finest.
constexpr ULONG coarsest_resolution = 156250;
constexpr ULONG finest_resolution = 5000;

std::mutex resolution_lock;
ULONG requested_resolution = 0; // 0: no request in force

constexpr int64_t ns_per_ms = 1'000'000;

// An absolute due time (FILETIME units) on CLOCK_REALTIME.
timespec wall_time_from_filetime(LONGLONG filetime) {
  const LONGLONG since_unix = filetime - filetime_unix_epoch;
  if (since_unix <= 0) {
    return timespec{0, 1}; // already due; 0 would disarm the timer
  }
  return timespec{static_cast<time_t>(since_unix / 10'000'000), static_cast<long>(since_unix % 10'000'000) * 100};
}

// A relative due time: the magnitude of a negative FILETIME count, divided
// before any scaling, so that even INT64_MIN ("never", in effect) neither
// overflows nor wraps into the past; the kernel saturates what it cannot hold.
timespec interval_from_relative(LONGLONG due) {
  const uint64_t magnitude = 0 - static_cast<uint64_t>(due);
  return timespec{static_cast<time_t>(magnitude / 10'000'000), static_cast<long>(magnitude % 10'000'000) * 100};
}

LONGLONG filetime_now() {
  return clock_ns(CLOCK_REALTIME) / 100 + filetime_unix_epoch;
}

// When a timer descriptor expires next as far as it is known, never later
// than the kernel's own time (on `clock`), so that a test before it reads no
// descriptor: the event loop tests an armed base tick on every pass.
struct Expiry {
  clockid_t clock;
  int64_t at = 0;
  int64_t period = 0;
};

// `base` plus a time, saturating where 64 bits of nanoseconds end: a
// relative due time may be thousands of years away.
int64_t ns_after(int64_t base, const timespec &time) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  if (time.tv_sec >= (most - base) / ns_per_second - 1) {
    return most;
  }
  return base + int64_t{time.tv_sec} * ns_per_second + time.tv_nsec;
}

// A waitable timer over two timerfds, as Windows keeps two kinds of due time:
// an absolute one follows changes of the wall clock (CLOCK_REALTIME), while a
// relative one and every period are measured on a clock that such changes do
// not move (CLOCK_BOOTTIME, which like Windows' interrupt time goes on
// counting while the system sleeps).
class WaitableTimer final : public Object {
public:
  WaitableTimer(UniqueFd wall, UniqueFd steady, bool manual_reset)
      : wall_(std::move(wall)), steady_(std::move(steady)), manual_reset_(manual_reset) {}

  bool signalled() override {
    std::lock_guard guard(lock_);
    if (!state_) {
      const bool steady_expired = steady_armed_ && expired(steady_, steady_due_);
      const bool wall_expired = wall_armed_ && expired(wall_, wall_due_);
      if (wall_expired && wall_period_ > 0) {
        start_period();
      }
      state_ = steady_expired || wall_expired;
    }
    return state_;
  }
  void satisfy() override {
    std::lock_guard guard(lock_);
    if (!manual_reset_) {
      state_ = false;
    }
  }
  // Only an expiry signals a timer, and its timerfds show it.
  bool signalled_without_descriptor() const override { return false; }
  // Both timerfds, armed or not: another thread may arm one while this wait
  // sleeps (a disarmed timerfd is never readable). Nothing to poll while
  // signalled: an expiry then changes nothing, and a descriptor left
  // readable would end every sleep at once.
  void wait_fds(PollSet &set) override {
    std::lock_guard guard(lock_);
    if (!state_) {
      set.add(wall_.get(), POLLIN);
      set.add(steady_.get(), POLLIN);
    }
  }

  BOOL set_absolute(LONGLONG due, LONG period) {
    std::lock_guard guard(lock_);
    // A due time already past expires now.
    wall_expiry_ = std::max(due, filetime_now());
    wall_period_ = period;
    const itimerspec first{timespec{}, wall_time_from_filetime(due)};
    return rearm(itimerspec{}, 0, first, TFD_TIMER_ABSTIME);
  }
  BOOL set_relative(LONGLONG due, LONG period) {
    std::lock_guard guard(lock_);
    wall_period_ = 0;
    const itimerspec first{period_spec(period), interval_from_relative(due)};
    return rearm(first, 0, itimerspec{}, 0);
  }
  BOOL cancel() {
    std::lock_guard guard(lock_);
    wall_period_ = 0;
    return rearm(itimerspec{}, 0, itimerspec{}, 0);
  }

private:
  static timespec period_spec(LONG period) { return timespec_from_ns(int64_t{period} * ns_per_ms); }

  BOOL rearm(const itimerspec &steady, int steady_flags, const itimerspec &wall, int wall_flags) {
    state_ = false;
    if (!settime(steady_, steady_armed_, steady_due_, steady, steady_flags) ||
        !settime(wall_, wall_armed_, wall_due_, wall, wall_flags)) {
      return fail_errno();
    }
    return TRUE;
  }

  // Sets one descriptor and keeps track of whether it may be armed, so that
  // the base tick, which re-arms one absolute time on every expiry, costs one
  // descriptor and not two.
  static bool settime(const UniqueFd &fd, bool &armed, Expiry &due, const itimerspec &spec, int flags) {
    const bool arming = spec.it_value.tv_sec != 0 || spec.it_value.tv_nsec != 0;
    if (!arming && !armed) {
      return true;
    }
    // Read before the kernel starts counting, so that a relative due time
    // is never put later than the kernel's.
    const int64_t base = (flags & TFD_TIMER_ABSTIME) != 0 ? 0 : clock_ns(due.clock);
    if (timerfd_settime(fd.get(), flags, &spec, nullptr) != 0) {
      return false;
    }
    armed = arming;
    due.at = ns_after(base, spec.it_value);
    due.period = ns_after(0, spec.it_interval);
    return true;
  }

  static bool expired(const UniqueFd &fd, Expiry &due) {
    if (clock_ns(due.clock) < due.at) {
      return false;
    }
    uint64_t expirations = 0;
    if (read(fd.get(), &expirations, sizeof expirations) != sizeof expirations || expirations == 0) {
      return false;
    }
    // A periodic timer expires again whole periods later; a single expiry
    // disarmed the descriptor until it is set again.
    due.at = due.period > 0 ? ns_after(due.at, timespec_from_ns(static_cast<int64_t>(expirations) * due.period))
                            : std::numeric_limits<int64_t>::max();
    return true;
  }

  // The period that follows an absolute expiry runs from that expiry, on the
  // steady clock: the expiry is as long ago on it as it is on the wall clock.
  void start_period() {
    const int64_t steady_now = clock_ns(CLOCK_BOOTTIME);
    const int64_t ago = std::clamp<int64_t>(filetime_now() - wall_expiry_, 0, steady_now / 100) * 100;
    const itimerspec next{period_spec(wall_period_),
                          timespec_from_ns(steady_now - ago + int64_t{wall_period_} * ns_per_ms)};
    wall_period_ = 0;
    if (!settime(steady_, steady_armed_, steady_due_, next, TFD_TIMER_ABSTIME)) {
      fail_errno();
    }
  }

  UniqueFd wall_;
  UniqueFd steady_;
  Expiry wall_due_{CLOCK_REALTIME};
  Expiry steady_due_{CLOCK_BOOTTIME};
  const bool manual_reset_;
  std::mutex lock_;
  bool state_ = false;
  bool wall_armed_ = false;
  bool steady_armed_ = false;
  // The period to start when the absolute due time expires, 0 for none, and
  // when that expiry is on the wall clock (FILETIME units).
  LONG wall_period_ = 0;
  LONGLONG wall_expiry_ = 0;
};

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, LPCSTR name) try {
  if (name != nullptr) {
    fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  UniqueFd wall(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  UniqueFd steady(timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!wall || !steady) {
    fail_errno();
    return nullptr;
  }
  return handle_insert(std::make_shared<WaitableTimer>(std::move(wall), std::move(steady), manual_reset != FALSE));
} catch (...) { return win32_failure(HANDLE{}); }

extern "C" BOOL WINAPI SetWaitableTimer(HANDLE handle, const LARGE_INTEGER *due_time, LONG period,
                                        PTIMERAPCROUTINE routine, LPVOID, BOOL) try {
  return handle_act_as<WaitableTimer>(handle, [&](WaitableTimer &timer) {
    if (due_time == nullptr || period < 0) {
      return fail(ERROR_INVALID_PARAMETER);
    }
    if (routine != nullptr) {
      return fail(ERROR_NOT_SUPPORTED);
    }
    const LONGLONG due = due_time->QuadPart;
    return due >= 0 ? timer.set_absolute(due, period) : timer.set_relative(due, period);
  });
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI CancelWaitableTimer(HANDLE handle) try {
  return handle_act_as<WaitableTimer>(handle, [](WaitableTimer &timer) { return timer.cancel(); });
} catch (...) { return win32_failure(FALSE); }

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME time) {
  const auto now = static_cast<ULONGLONG>(filetime_now());
  time->dwLowDateTime = static_cast<DWORD>(now & 0xFFFFFFFFULL);
  time->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

extern "C" void WINAPI Sleep(DWORD milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

extern "C" NTSTATUS NTAPI NtQueryTimerResolution(PULONG coarsest, PULONG finest, PULONG current) try {
  std::lock_guard guard(resolution_lock);
  *coarsest = coarsest_resolution;
  *finest = finest_resolution;
  *current = requested_resolution != 0 ? requested_resolution : coarsest_resolution;
  return status_success;
} catch (...) { return win32_failure(status_no_memory); }

extern "C" NTSTATUS NTAPI NtSetTimerResolution(ULONG desired, BOOLEAN set, PULONG current) try {
  std::lock_guard guard(resolution_lock);
  NTSTATUS status = status_success;
  if (set) {
    requested_resolution = desired < finest_resolution     ? finest_resolution
                           : desired > coarsest_resolution ? coarsest_resolution
                                                            : desired;
  } else if (requested_resolution == 0) {
    status = status_timer_resolution_not_set;
  } else {
    requested_resolution = 0;
  }
  *current = requested_resolution != 0 ? requested_resolution : coarsest_resolution;
  return status;
} catch (...) { return win32_failure(status_no_memory); }

namespace koplatform {
namespace {
constexpr Export ntdll_table[] = {
    {"NtQueryTimerResolution", &export_address<&NtQueryTimerResolution>},
    {"NtSetTimerResolution", &export_address<&NtSetTimerResolution>},
};
} // namespace

std::span<const Export> ntdll_exports() { return ntdll_table; }
} // namespace koplatform
