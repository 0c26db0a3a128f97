// Events and waits: the semantics that the loop relies on, as Windows has them.
#include <windows.h>

#include "platform/event_handle.hpp"
#include "support/set_later.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace {

TEST(Events, AutoResetIsConsumedOnlyByTheWaitItSatisfies) {
  EventHandle first(false, true);
  EventHandle second(false, true);
  const HANDLE both[] = {first, second};
  // Wait-any: the lowest signalled index wins and only it is consumed.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, FALSE, 0, 0), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, FALSE, 0, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, FALSE, 0, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
  EventHandle event(true, false);
  EXPECT_FALSE(is_signalled(event));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_TRUE(is_signalled(event));
  EXPECT_TRUE(is_signalled(event));
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_FALSE(is_signalled(event));
}

TEST(Events, WaitAnyReturnsLowestSignalledIndex) {
  EventHandle a(true, false);
  EventHandle b(true, true);
  EventHandle c(true, true);
  const HANDLE all[] = {a, b, c};
  EXPECT_EQ(MsgWaitForMultipleObjects(3, all, FALSE, 0, 0), WAIT_OBJECT_0 + 1);
  SetEvent(a);
  EXPECT_EQ(MsgWaitForMultipleObjects(3, all, FALSE, 0, 0), WAIT_OBJECT_0);
}

TEST(Events, ZeroTimeoutTestReturnsAtOnce) {
  EventHandle event(false, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

TEST(Events, TimedWaitTimesOutAfterItsTime) {
  EventHandle event(false, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_LT(waited, std::chrono::milliseconds(300));
}

TEST(Events, SetFromAnotherThreadWakesASleepingWait) {
  EventHandle event(false, false);
  std::thread setter = set_later(event, 20);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_FALSE(is_signalled(event)); // the wait consumed it
}

// Objects that only their own descriptors signal (a timer, the running
// thread) ahead of the event in the list must not keep another thread's
// SetEvent from waking the wait.
TEST(Events, SetFromAnotherThreadWakesAWaitThatHasOtherObjectsFirst) {
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER in_an_hour;
  in_an_hour.QuadPart = -36'000'000'000LL; // relative, in 100 ns
  ASSERT_TRUE(SetWaitableTimer(timer, &in_an_hour, 0, nullptr, nullptr, FALSE));
  for (HANDLE first : {timer, GetCurrentThread()}) {
    EventHandle event(false, false);
    const HANDLE list[] = {first, event};
    std::thread setter = set_later(event, 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(2, list, FALSE, 2000, 0), WAIT_OBJECT_0 + 1) << first;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << first;
    setter.join();
  }
  CloseHandle(timer);
}

TEST(Handles, TheLowTwoBitsAreIgnored) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  for (uintptr_t bits : {1u, 2u, 3u}) {
    ASSERT_TRUE(SetEvent(tagged(event, bits))) << bits;
    EXPECT_EQ(WaitForSingleObject(tagged(event, bits), 0), WAIT_OBJECT_0) << bits;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the same object, consumed";
  }
  ASSERT_TRUE(CloseHandle(tagged(event, 3)));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handles, ForgedHandlesFailTheWait) {
  for (HANDLE forged : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(3),
                        reinterpret_cast<HANDLE>(uintptr_t{1} << 40)}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(forged, 0), WAIT_FAILED) << forged;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << forged;
  }
}

// The process and the thread are not signalled while they run: waits on
// their pseudo-handles (the process's is INVALID_HANDLE_VALUE) time out.
TEST(Handles, WaitsOnTheCurrentProcessAndThreadTimeOut) {
  ASSERT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
  for (HANDLE self : {GetCurrentProcess(), GetCurrentThread()}) {
    EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT) << self;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(self, 30), WAIT_TIMEOUT) << self;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30)) << self;
    EventHandle event(true, true);
    const HANDLE list[] = {self, event};
    EXPECT_EQ(MsgWaitForMultipleObjects(2, list, FALSE, 0, 0), WAIT_OBJECT_0 + 1) << self;
    EXPECT_EQ(MsgWaitForMultipleObjects(2, list, TRUE, 0, 0), WAIT_TIMEOUT) << self;
    EXPECT_FALSE(SetEvent(self)) << "not an event";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST(Handles, WaitRefusesTooManyObjects) {
  EventHandle event(true, true);
  HANDLE many[MAXIMUM_WAIT_OBJECTS];
  std::fill(std::begin(many), std::end(many), event.handle);
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, 0), WAIT_FAILED);
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS - 1, many, FALSE, 0, 0), WAIT_OBJECT_0);
}

// Wait-all ends when every object is signalled and input has come, both at
// once, not when the objects alone are: with no input asked for (wake mask
// 0) it times out. This follows the documentation of MsgWaitForMultipleObjects.
TEST(WaitAll, SignalledObjectsAloneDoNotEndIt) {
  EventHandle first(false, true);
  EventHandle second(true, true);
  const HANDLE both[] = {first, second};
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, TRUE, 0, 0), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, TRUE, 20, QS_RAWINPUT), WAIT_TIMEOUT);
  EXPECT_TRUE(is_signalled(first)) << "a wait that timed out consumed nothing";
}

// The documentation allows no copies of a handle in the array; a wait-all
// that has them fails.
TEST(WaitAll, TheSameObjectTwiceIsRefused) {
  EventHandle event(true, true);
  const HANDLE twice[] = {event, event};
  // Wine waits on them instead; the documentation holds.
  if (!running_under_wine()) {
    SetLastError(0);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, twice, TRUE, 0, QS_RAWINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(MsgWaitForMultipleObjects(2, twice, FALSE, 0, 0), WAIT_OBJECT_0) << "wait-any takes it";
}

} // namespace
