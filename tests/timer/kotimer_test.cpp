// Periodic timers on the base tick, driven through the event loop. Every
// test runs in a process of its own, so each starts with the base tick idle.
#include <windows.h>

#include <koinput/kopoll.h>
#include <koinput/kotimer.h>
#include <koinput/timerres.h>

#include "common/windows/proc_address.hpp"
#include "timer/windows/timerres_schedule.hpp"

#include "support/set_later.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::vector<int> fired;
int record_fire(int user) {
  fired.push_back(user);
  return 1;
}
int ignore(int) { return 0; }

std::string captured_stdout() {
  std::fflush(stdout);
  return GetCapturedStdout();
}

struct Resolutions {
  ULONG coarsest, finest, current;
};

Resolutions query_resolutions() {
  using query_fn = LONG(NTAPI *)(PULONG, PULONG, PULONG);
  auto query = proc_address<query_fn>(GetModuleHandleA("ntdll.dll"), "NtQueryTimerResolution");
  Resolutions resolutions{};
  query(&resolutions.coarsest, &resolutions.finest, &resolutions.current);
  return resolutions;
}

ULONG resolution_in_force() { return query_resolutions().current; }

// The system's resolutions, read before any test starts the base tick: real
// machines, Wine and our layer each grant their own.
const Resolutions idle = query_resolutions();
const ULONG tick = idle.finest;                    // the base period, 100-ns units
const unsigned int tick_us = idle.finest / 10;     // the same in microseconds
const std::string resolution_line = "Timer resolution: min=" + std::to_string(idle.coarsest) +
                                    " max=" + std::to_string(idle.finest) + " current=" + std::to_string(idle.finest) + "\n";

TEST(KotimerStart, RefusalsLeaveTheBaseTickAlone) {
  struct Case {
    unsigned int microseconds;
    kopoll_callback fp_read;
    const char *message;
  };
  const Case cases[] = {{0, record_fire, "kotimer_start: timer period cannot be 0\n"},
                        {10000, nullptr, "kotimer_start: fp_read is NULL\n"}};
  for (const Case &c : cases) {
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(kotimer_start(1, c.microseconds, c.fp_read, ignore, kopoll_register_handle), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.rfind("src/timer/windows/kotimer:", 0), 0u) << err;
    EXPECT_EQ(captured_stdout(), "");
  }
  EXPECT_EQ(resolution_in_force(), idle.current);
}

TEST(KotimerStart, PeriodShorterThanATickIsRefusedAndReleasesTheBaseTick) {
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(kotimer_start(1, 100, record_fire, ignore, kopoll_register_handle), -1);
  const std::string at_least = "kotimer_start: timer period should be at least " + std::to_string(tick_us) + "us\n";
  EXPECT_NE(GetCapturedStderr().find(at_least), std::string::npos);
  EXPECT_EQ(captured_stdout(), resolution_line);
  EXPECT_EQ(resolution_in_force(), idle.current);
  // The user count is back to zero: the next start starts the base tick again.
  CaptureStdout();
  const int id = kotimer_start(1, 10000, record_fire, ignore, kopoll_register_handle);
  EXPECT_EQ(captured_stdout(), resolution_line);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(kotimer_close(id), 1);
}

TEST(KotimerStart, PeriodsAreRoundedDownToWholeTicks) {
  struct Case {
    unsigned int microseconds;
    std::string rounding;
  };
  const auto rounded = [](unsigned int microseconds) {
    return "rounding timer period to " + std::to_string(microseconds - microseconds % tick_us) + "\n";
  };
  const Case cases[] = {{20 * tick_us, ""}, {2 * tick_us + tick_us / 2, rounded(2 * tick_us + tick_us / 2)},
                        {2 * tick_us - 1, rounded(2 * tick_us - 1)},
                        // ten times this does not fit in 32 bits
                        {600'000'000 - 600'000'000 % tick_us, ""}, {600'000'321, rounded(600'000'321)}};
  for (const Case &c : cases) {
    CaptureStdout();
    CaptureStderr();
    const int id = kotimer_start(0, c.microseconds, record_fire, ignore, kopoll_register_handle);
    EXPECT_EQ(GetCapturedStderr(), c.rounding) << c.microseconds;
    captured_stdout();
    EXPECT_EQ(id, 0);
    EXPECT_EQ(kotimer_close(id), 1);
  }
}

TEST(KotimerStart, ThirtyThreeTimersDoNotFit) {
  CaptureStdout();
  std::vector<int> ids;
  for (int i = 0; i < KOTIMER_SLOTS; ++i) {
    ids.push_back(kotimer_start(i, 10000, record_fire, ignore, kopoll_register_handle));
    EXPECT_EQ(ids.back(), i);
  }
  // One base tick for all of them: the resolution line came once.
  EXPECT_EQ(captured_stdout(), resolution_line);
  CaptureStderr();
  EXPECT_EQ(kotimer_start(99, 10000, record_fire, ignore, kopoll_register_handle), -1);
  EXPECT_NE(GetCapturedStderr().find("kotimer_start: no slot available\n"), std::string::npos);
  for (int id : ids) {
    EXPECT_EQ(kotimer_close(id), 1);
  }
}

TEST(KotimerClose, RefusesWhatIsNotAnOpenTimer) {
  CaptureStdout();
  const int id = kotimer_start(0, 10000, record_fire, ignore, kopoll_register_handle);
  captured_stdout();
  ASSERT_EQ(kotimer_close(id), 1);
  for (int timer : {id, KOTIMER_SLOTS, -1, 5}) {
    CaptureStderr();
    EXPECT_EQ(kotimer_close(timer), -1) << timer;
    EXPECT_NE(GetCapturedStderr().find("kotimer_close: invalid timer\n"), std::string::npos) << timer;
  }
}

TEST(Kotimer, FiresThroughTheLoopAtItsPeriod) {
  fired.clear();
  CaptureStdout();
  // From the start of the timer: reading the capture back takes a while on Wine.
  const auto start = std::chrono::steady_clock::now();
  const int id = kotimer_start(42, 10000, record_fire, ignore, kopoll_register_handle);
  captured_stdout();
  ASSERT_EQ(id, 0);
  EXPECT_EQ(resolution_in_force(), tick);
  for (int i = 0; i < 5; ++i) {
    kopoll();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fired, (std::vector<int>(5, 42)));
  EXPECT_GE(elapsed, std::chrono::milliseconds(45));
  EXPECT_LT(elapsed, std::chrono::milliseconds(200));
  kotimer_close(id);
}

TEST(Kotimer, ALateLoopFiresATimerOnceAndTimersDueTogetherFireInSlotOrder) {
  fired.clear();
  CaptureStdout();
  const int a = kotimer_start(1, 2 * tick_us, record_fire, ignore, kopoll_register_handle);
  const int b = kotimer_start(2, 2 * tick_us, record_fire, ignore, kopoll_register_handle);
  captured_stdout();
  Sleep(20); // many base ticks pass before the loop looks
  kopoll();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  kotimer_close(a);
  kotimer_close(b);
}

TEST(Kotimer, ClosingTheLastTimerWithdrawsTheResolutionAndLeavesTheLoop) {
  fired.clear();
  CaptureStdout();
  const int id = kotimer_start(7, 1000, record_fire, ignore, kopoll_register_handle);
  captured_stdout();
  kopoll();
  ASSERT_EQ(kotimer_close(id), 1);
  EXPECT_EQ(resolution_in_force(), idle.current);
  fired.clear();
  // Only this event can end the next wait now.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(kopoll_register_handle(event, 0, record_fire, nullptr, ignore), 0);
  std::thread later = set_later(event, 30);
  kopoll();
  later.join();
  EXPECT_EQ(fired, (std::vector<int>{0}));
  kopoll_remove_handle(event);
  CloseHandle(event);
  // A new first user starts the base tick again.
  CaptureStdout();
  const int again = kotimer_start(7, 1000, record_fire, ignore, kopoll_register_handle);
  EXPECT_EQ(captured_stdout(), resolution_line);
  kotimer_close(again);
}

int failing_register(void *, int, kopoll_callback, kopoll_callback, kopoll_callback) { return -1; }

TEST(Timerres, BeginRefusesMissingFunctionsAndAFailedRegistrationCountsNoUser) {
  auto tick = [](unsigned int) { return 0; };
  CaptureStderr();
  EXPECT_EQ(timerres_begin(nullptr, kopoll_remove_handle, tick), -1);
  EXPECT_EQ(timerres_begin(kopoll_register_handle, nullptr, tick), -1);
  EXPECT_EQ(timerres_begin(kopoll_register_handle, kopoll_remove_handle, nullptr), -1);
  const std::string err = GetCapturedStderr();
  for (const char *message : {"timerres_begin: fp_register is NULL\n", "timerres_begin: fp_remove is NULL\n",
                              "timerres_begin: timer_cb is NULL\n"}) {
    EXPECT_NE(err.find(message), std::string::npos) << message;
  }
  CaptureStdout();
  EXPECT_EQ(kotimer_start(0, 10000, record_fire, ignore, failing_register), -1);
  EXPECT_EQ(resolution_in_force(), idle.current);
  // Had a user been left counted, this start would not print the line.
  const int id = kotimer_start(0, 10000, record_fire, ignore, kopoll_register_handle);
  EXPECT_EQ(captured_stdout(), resolution_line + resolution_line);
  kotimer_close(id);
}

std::vector<unsigned int> counts;
int count_ticks(unsigned int count) {
  counts.push_back(count);
  return count != 0;
}

LONGLONG file_time_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<LONGLONG>((ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

TEST(Timerres, ExpiriesDeliverTheWholePeriodsElapsedOnASchedule) {
  counts.clear();
  CaptureStdout(); // before the start: opening the capture takes a while on Wine
  const LONGLONG start = file_time_now();
  ASSERT_EQ(timerres_begin(kopoll_register_handle, kopoll_remove_handle, count_ticks), static_cast<int>(tick));
  captured_stdout();
  Sleep(20); // 20 ms of periods pass before the loop looks
  kopoll();
  ASSERT_FALSE(counts.empty());
  const unsigned int periods = 200'000 / tick;
  EXPECT_GE(counts.front(), periods - 1);
  EXPECT_LE(counts.front(), 10 * periods);
  for (int i = 0; i < 40; ++i) {
    kopoll();
  }
  const LONGLONG elapsed = file_time_now() - start;
  timerres_end();
  // Every period from the start was delivered once, none twice.
  LONGLONG delivered = 0;
  for (unsigned int count : counts) {
    delivered += LONGLONG{count} * tick;
  }
  EXPECT_LE(delivered, elapsed);
  EXPECT_GT(delivered, elapsed - 4 * LONGLONG{tick}) << "four periods or more were not delivered";
  EXPECT_EQ(resolution_in_force(), idle.current);
}

TEST(Timerres, LaterUsersShareTheTickAndOnlyTheLastEndReleasesIt) {
  timerres_end(); // without a user: nothing, and no debt for the next begin
  CaptureStdout();
  EXPECT_EQ(timerres_begin(kopoll_register_handle, kopoll_remove_handle, count_ticks), static_cast<int>(tick));
  // A later user's functions are not used: the tick is already running.
  EXPECT_EQ(timerres_begin(failing_register, kopoll_remove_handle, count_ticks), static_cast<int>(tick));
  EXPECT_EQ(captured_stdout(), resolution_line);
  timerres_end();
  EXPECT_EQ(resolution_in_force(), tick);
  timerres_end();
  EXPECT_EQ(resolution_in_force(), idle.current);
}

HANDLE base_timer = nullptr;
int register_and_keep(void *handle, int user, kopoll_callback fp_read, kopoll_callback fp_write,
                      kopoll_callback fp_close) {
  base_timer = handle;
  return kopoll_register_handle(handle, user, fp_read, fp_write, fp_close);
}
int close_base_timer(unsigned int) {
  CloseHandle(base_timer);
  return 0;
}

TEST(Timerres, ATimerThatCannotBeArmedIsReportedAndEndsTheLoopCall) {
  // In a child process: the process's one base timer does not survive this.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto reports_both_in_order = [](const std::string &err) {
    const size_t first = err.find(" read_callback: SetWaitableTimer failed with error: ");
    return err.rfind("src/timer/windows/timerres:", 0) == 0 && first != std::string::npos &&
           err.find(" start_timer: SetWaitableTimer failed with error: ", first) != std::string::npos;
  };
  EXPECT_EXIT(
      {
        const bool began =
            timerres_begin(register_and_keep, kopoll_remove_handle, close_base_timer) == static_cast<int>(tick);
        kopoll(); // returns because the failed re-arm answers -1
        timerres_end();
        const bool refused = timerres_begin(kopoll_register_handle, kopoll_remove_handle, count_ticks) == -1;
        std::fflush(nullptr);
        std::_Exit(began | refused << 1);
      },
      testing::ExitedWithCode(3), testing::Truly(reports_both_in_order));
}

TEST(Timerres, AClockThatGoesBackOrLeapsReAnchorsTheSchedule) {
  constexpr LONGLONG base = 133'000'000'000'000'000;
  constexpr ULONG period = 5000;
  constexpr LONGLONG most = UINT32_MAX / period; // periods one 32-bit advance can carry
  struct Case {
    LONGLONG now;
    unsigned int count;
    LONGLONG base;
  };
  const Case cases[] = {
      {base, 0, base},
      {base + 3 * period + 4999, 3, base},
      {base - 1, 0, base - 1},
      {base - 864'000'000'000, 0, base - 864'000'000'000},
      {base + most * period + 4999, static_cast<unsigned int>(most), base},
      {base + (most + 1) * period, static_cast<unsigned int>(most), base + period},
      {base + 864'000'000'000 + 7, static_cast<unsigned int>(most), base + 864'000'000'000 + 7 - most * period},
  };
  for (const Case &c : cases) {
    const timerres_elapsed got = timerres_periods(c.now, base, period);
    EXPECT_EQ(got.count, c.count) << c.now - base;
    EXPECT_EQ(got.base, c.base) << c.now - base;
    // The advance that follows fits in 32 bits and never passes now.
    EXPECT_LE(got.base + LONGLONG{got.count} * period, c.now);
  }
}

} // namespace
