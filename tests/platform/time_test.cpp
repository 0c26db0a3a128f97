// Waitable timers, the system clock, the timer-resolution calls and the
// exports that modules look up at run time.
#include <windows.h>

#include "common/windows/proc_address.hpp"
#include "platform/waitable_timer.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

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

TEST(WaitableTimer, SetFromAnotherThreadWakesAWaitOnTheUnsetTimer) {
  TimerHandle timer(false);
  std::thread setter([&] {
    Sleep(50);
    timer.set(-1 * ms);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(timer.handle, 3000), WAIT_OBJECT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  setter.join();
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
  // Windows' documentation: a negative period makes the call fail. Wine
  // accepts it.
  if (!running_under_wine()) {
    EXPECT_FALSE(timer.set(-ms, -1));
  }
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
  // The resolutions are the system's own (Windows machines differ; Wine and
  // our layer grant others): the test reads them and checks their relations.
  ULONG coarsest = 0, finest = 0, initial = 0, current = 0;
  query(&coarsest, &finest, &initial);
  EXPECT_GT(finest, 0u);
  EXPECT_LE(finest, initial);
  EXPECT_LE(initial, coarsest);
  EXPECT_EQ(set(finest, TRUE, &current), 0);
  EXPECT_EQ(current, finest);
  query(&coarsest, &finest, &current);
  EXPECT_EQ(current, finest);
  EXPECT_EQ(set(0, FALSE, &current), 0);
  EXPECT_EQ(current, initial);
  // Withdrawing a request that is not in force fails and changes nothing.
  EXPECT_NE(set(0, FALSE, &current), 0);
  EXPECT_EQ(current, initial);
}

TEST(Modules, LookupsFindKnownExportsOnly) {
  EXPECT_EQ(GetModuleHandleA("NTDLL.DLL"), GetModuleHandleA("ntdll.dll"));
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleA("nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtNoSuchCall"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(GetModuleHandleA("ntdll.dll"), "ntquerytimerresolution"), nullptr);
  // No module is the program itself, which exports none of these.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetProcAddress(nullptr, "CancelIoEx"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

} // namespace
