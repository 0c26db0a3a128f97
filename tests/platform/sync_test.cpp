// Events and waits: the semantics that the loop relies on, as Windows has them.
#include <windows.h>

#include "platform/event_handle.hpp"
#include "support/set_later.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

bool is_signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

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

} // namespace
