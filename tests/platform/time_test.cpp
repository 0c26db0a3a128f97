// Waitable timers, the system clock, the timer-resolution calls and the
// exports that modules look up at run time.
#include <windows.h>

#include "common/windows/proc_address.hpp"

#include <gtest/gtest.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

LONGLONG now_filetime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONGLONG>((ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

constexpr LONGLONG ms = 10'000; // 100-ns units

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

TEST(Clock, SystemTimeIsWallClockIn100nsSince1601) {
  const LONGLONG before = static_cast<LONGLONG>(std::time(nullptr)) * 10'000'000 + 116444736000000000LL;
  const LONGLONG now = now_filetime();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 2 * 10'000'000LL);
}

TEST(WaitableTimer, AbsoluteDueTimeFiresAtItsTimeNotBefore) {
  TimerHandle timer(false);
  ASSERT_NE(timer.handle, nullptr);
  const LONGLONG due = now_filetime() + 30 * ms;
  ASSERT_TRUE(timer.set(due));
  EXPECT_EQ(WaitForSingleObject(timer.handle, 0), WAIT_TIMEOUT);
  ASSERT_EQ(WaitForSingleObject(timer.handle, 2000), WAIT_OBJECT_0);
  const LONGLONG fired = now_filetime();
  EXPECT_GE(fired, due);
  EXPECT_LT(fired - due, 100 * ms);
  // A synchronization timer is consumed by the wait that saw it.
  EXPECT_EQ(WaitForSingleObject(timer.handle, 0), WAIT_TIMEOUT);
}

TEST(WaitableTimer, PastDueTimeIsSignalledAtOnce) {
  TimerHandle timer(false);
  ASSERT_TRUE(timer.set(now_filetime() - 1000 * ms));
  EXPECT_EQ(WaitForSingleObject(timer.handle, 100), WAIT_OBJECT_0);
}

TEST(WaitableTimer, RelativeDueTimeAndManualResetTimerStaySignalled) {
  TimerHandle timer(true);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(timer.set(-20 * ms));
  ASSERT_EQ(WaitForSingleObject(timer.handle, 2000), WAIT_OBJECT_0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(WaitForSingleObject(timer.handle, 0), WAIT_OBJECT_0);
  // Setting it again makes it non-signalled until the new due time.
  ASSERT_TRUE(timer.set(now_filetime() + 1000 * ms));
  EXPECT_EQ(WaitForSingleObject(timer.handle, 0), WAIT_TIMEOUT);
}

// Signals of a synchronization timer seen in `window` by waits of up to one
// period each.
int count_signals(HANDLE timer, std::chrono::milliseconds window, DWORD period_ms) {
  int signals = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    signals += WaitForSingleObject(timer, period_ms) == WAIT_OBJECT_0 ? 1 : 0;
  }
  return signals;
}

TEST(WaitableTimer, PeriodicTimerFiresOncePerPeriodAfterARelativeOrAbsoluteStart) {
  for (bool absolute : {false, true}) {
    TimerHandle timer(false);
    ASSERT_TRUE(timer.set(absolute ? now_filetime() + 30 * ms : -30 * ms, 20)) << absolute;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(WaitForSingleObject(timer.handle, 2000), WAIT_OBJECT_0) << absolute;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29)) << absolute;
    // 200 ms hold 10 periods; a loaded machine may see a few merge into one signal.
    const int signals = count_signals(timer.handle, std::chrono::milliseconds(200), 20);
    EXPECT_GE(signals, 6) << absolute;
    EXPECT_LE(signals, 11) << absolute;
    ASSERT_TRUE(CancelWaitableTimer(timer.handle));
    EXPECT_EQ(WaitForSingleObject(timer.handle, 50), WAIT_TIMEOUT) << absolute;
  }
}

// A relative due time too far off to be reached means "never": it must not
// overflow into the past and fire at once.
TEST(WaitableTimer, ExtremeDueTimesDoNotFireEarly) {
  const LONGLONG far_off[] = {INT64_MIN, -INT64_MAX, INT64_MIN / 2, INT64_MAX};
  for (LONGLONG due : far_off) {
    TimerHandle timer(false);
    ASSERT_TRUE(timer.set(due)) << due;
    EXPECT_EQ(WaitForSingleObject(timer.handle, 30), WAIT_TIMEOUT) << due;
    ASSERT_TRUE(timer.set(-ms)) << "and the timer is still usable";
    EXPECT_EQ(WaitForSingleObject(timer.handle, 2000), WAIT_OBJECT_0) << due;
  }
}

TEST(WaitableTimer, RefusesWhatIsNotATimer) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  LARGE_INTEGER due{};
  EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  TimerHandle timer(false);
  EXPECT_FALSE(SetWaitableTimer(timer.handle, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_FALSE(timer.set(-ms, -1));
}

// Our layer on Linux: which kernel clock each kind of due time counts on.
// On Windows an absolute due time follows changes of the wall clock, while a
// relative one and a timer's period ignore them. Stepping the clock of a
// shared machine is no test fixture, so this reads the kernel's own account
// of each armed timer descriptor (/proc/self/fdinfo) instead.
struct ArmedTimerfd {
  int clock;
  unsigned flags; // TFD_TIMER_ABSTIME
  double value;   // seconds left
  double interval;
};

std::set<int> timer_descriptors() {
  std::set<int> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[timerfd]") {
      fds.insert(std::stoi(entry.path().filename()));
    }
  }
  return fds;
}

std::vector<ArmedTimerfd> armed(const std::set<int> &fds) {
  std::vector<ArmedTimerfd> result;
  for (int fd : fds) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    ArmedTimerfd timer{};
    unsigned long long value_s = 0, value_ns = 0, interval_s = 0, interval_ns = 0;
    for (std::string line; std::getline(info, line);) {
      std::sscanf(line.c_str(), "clockid: %d", &timer.clock);
      std::sscanf(line.c_str(), "settime flags: %o", &timer.flags);
      std::sscanf(line.c_str(), "it_value: (%llu, %llu)", &value_s, &value_ns);
      std::sscanf(line.c_str(), "it_interval: (%llu, %llu)", &interval_s, &interval_ns);
    }
    timer.value = static_cast<double>(value_s) + static_cast<double>(value_ns) / 1e9;
    timer.interval = static_cast<double>(interval_s) + static_cast<double>(interval_ns) / 1e9;
    if (value_s != 0 || value_ns != 0) {
      result.push_back(timer);
    }
  }
  return result;
}

TEST(TimerClocks, OnlyAbsoluteDueTimesCountOnTheWallClock) {
  const std::set<int> before = timer_descriptors();
  TimerHandle timer(false);
  std::set<int> own;
  std::ranges::set_difference(timer_descriptors(), before, std::inserter(own, own.end()));
  ASSERT_FALSE(own.empty());

  const struct {
    LONGLONG due;
    LONG period;
    bool wall;
    double interval;
  } cases[] = {
      {-10'000 * ms, 0, false, 0},
      {-10'000 * ms, 50, false, 0.05},
      {now_filetime() + 10'000 * ms, 0, true, 0},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(timer.set(c.due, c.period)) << c.due;
    const auto timers = armed(own);
    ASSERT_EQ(timers.size(), 1u) << c.due;
    EXPECT_EQ(timers[0].clock == CLOCK_REALTIME, c.wall) << c.due << " clock " << timers[0].clock;
    EXPECT_EQ(timers[0].flags, c.wall ? unsigned{TFD_TIMER_ABSTIME} : 0u) << c.due;
    EXPECT_NEAR(timers[0].value, 10.0, 1.0) << c.due;
    EXPECT_NEAR(timers[0].interval, c.interval, 0.001) << c.due;
  }

  // After an absolute first expiry, the period runs off the wall clock.
  ASSERT_TRUE(timer.set(now_filetime() + 20 * ms, 1000));
  ASSERT_EQ(WaitForSingleObject(timer.handle, 2000), WAIT_OBJECT_0);
  const auto timers = armed(own);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_NE(timers[0].clock, CLOCK_REALTIME);
  EXPECT_NEAR(timers[0].value, 1.0, 0.1);
  EXPECT_NEAR(timers[0].interval, 1.0, 0.001);
}

TEST(Sleep, SleepsAtLeastItsTime) {
  const auto start = std::chrono::steady_clock::now();
  Sleep(15);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

using query_fn = LONG(NTAPI *)(PULONG, PULONG, PULONG);
using set_fn = LONG(NTAPI *)(ULONG, BOOLEAN, PULONG);

TEST(TimerResolution, FinestIsGrantedAndWithdrawingReturnsToCoarsest) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  auto query = proc_address<query_fn>(ntdll, "NtQueryTimerResolution");
  auto set = proc_address<set_fn>(ntdll, "NtSetTimerResolution");
  ASSERT_NE(query, nullptr);
  ASSERT_NE(set, nullptr);
  ULONG coarsest = 0, finest = 0, current = 0;
  query(&coarsest, &finest, &current);
  EXPECT_EQ(coarsest, 156250u);
  EXPECT_EQ(finest, 5000u);
  EXPECT_EQ(current, 156250u);
  EXPECT_EQ(set(finest, TRUE, &current), 0);
  EXPECT_EQ(current, 5000u);
  query(&coarsest, &finest, &current);
  EXPECT_EQ(current, 5000u);
  EXPECT_EQ(set(0, FALSE, &current), 0);
  EXPECT_EQ(current, 156250u);
  // Withdrawing a request that is not in force fails and changes nothing.
  EXPECT_NE(set(0, FALSE, &current), 0);
  EXPECT_EQ(current, 156250u);
}

TEST(Modules, LookupsFindKnownExportsOnly) {
  EXPECT_EQ(GetModuleHandleA("NTDLL.DLL"), GetModuleHandleA("ntdll.dll"));
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleA("nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtNoSuchCall"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(GetModuleHandleA("ntdll.dll"), "ntquerytimerresolution"), nullptr);
}

} // namespace
