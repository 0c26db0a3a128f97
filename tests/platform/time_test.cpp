// Waitable timers, the system clock, the timer-resolution calls and the
// exports that modules look up at run time.
#include <windows.h>

#include "common/windows/proc_address.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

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
}

} // namespace
