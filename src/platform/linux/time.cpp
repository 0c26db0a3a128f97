#include "time.hpp"

#include "errors.hpp"
#include "exports.hpp"
#include "guard.hpp"
#include "handles.hpp"
#include "unique_fd.hpp"

#include <sys/timerfd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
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

// A waitable timer over a CLOCK_REALTIME timerfd, so that absolute due times
// follow the wall clock as Windows' do.
class WaitableTimer final : public Object {
public:
  WaitableTimer(UniqueFd fd, bool manual_reset) : fd_(std::move(fd)), manual_reset_(manual_reset) {}

  bool signalled() override {
    if (!state_.load()) {
      uint64_t expirations = 0;
      if (read(fd_.get(), &expirations, sizeof expirations) == sizeof expirations && expirations > 0) {
        state_.store(true);
      }
    }
    return state_.load();
  }
  void satisfy() override {
    if (!manual_reset_) {
      state_.store(false);
    }
  }
  void wait_fds(PollSet &set) override { set.add(fd_.get(), POLLIN); }

  BOOL arm(const itimerspec &spec, int flags) {
    state_.store(false);
    if (timerfd_settime(fd_.get(), flags, &spec, nullptr) != 0) {
      return fail_errno();
    }
    return TRUE;
  }

private:
  UniqueFd fd_;
  const bool manual_reset_;
  std::atomic<bool> state_{false};
};

LONGLONG filetime_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return LONGLONG{now.tv_sec} * 10'000'000 + now.tv_nsec / 100 + filetime_unix_epoch;
}

timespec timespec_from_filetime(LONGLONG filetime) {
  const LONGLONG since_unix = filetime - filetime_unix_epoch;
  if (since_unix <= 0) {
    return timespec{0, 1}; // already due; 0 would disarm the timer
  }
  return timespec{static_cast<time_t>(since_unix / 10'000'000), static_cast<long>(since_unix % 10'000'000) * 100};
}

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, LPCSTR name) try {
  if (name != nullptr) {
    fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) {
    fail_errno();
    return nullptr;
  }
  return handle_insert(std::make_shared<WaitableTimer>(std::move(fd), manual_reset != FALSE));
} catch (...) { return win32_failure(HANDLE{}); }

extern "C" BOOL WINAPI SetWaitableTimer(HANDLE handle, const LARGE_INTEGER *due_time, LONG period,
                                        PTIMERAPCROUTINE routine, LPVOID, BOOL) try {
  auto timer = handle_get_as<WaitableTimer>(handle);
  if (!timer) {
    return FALSE;
  }
  if (due_time == nullptr || period < 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (routine != nullptr) {
    return fail(ERROR_NOT_SUPPORTED);
  }
  const LONGLONG due = due_time->QuadPart;
  itimerspec spec{};
  // Negative: relative to now. Both become absolute wall-clock times.
  spec.it_value = timespec_from_filetime(due >= 0 ? due : filetime_now() - due);
  spec.it_interval = timespec{static_cast<time_t>(period / 1000), static_cast<long>(period % 1000) * 1'000'000};
  return timer->arm(spec, TFD_TIMER_ABSTIME);
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI CancelWaitableTimer(HANDLE handle) try {
  auto timer = handle_get_as<WaitableTimer>(handle);
  if (!timer) {
    return FALSE;
  }
  return timer->arm(itimerspec{}, 0);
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
