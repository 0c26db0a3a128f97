// Events and waits: the semantics that the loop relies on.
#include <windows.h>

#include "support/queued_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct EventHandle {
  HANDLE handle;
  EventHandle(bool manual, bool initial) : handle(CreateEventA(nullptr, manual, initial, nullptr)) {}
  ~EventHandle() { CloseHandle(handle); }
  operator HANDLE() const { return handle; }
};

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

TEST(Handles, ClosedAndForgedHandlesFailTheWait) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  // The entry is reused by the next object, the stale handle stays invalid.
  HANDLE reused = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_NE(reused, event);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(event));
  for (HANDLE forged : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(3),
                        reinterpret_cast<HANDLE>(uintptr_t{1} << 40)}) {
    EXPECT_EQ(WaitForSingleObject(forged, 0), WAIT_FAILED);
  }
  EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_OBJECT_0);
  CloseHandle(reused);
}

TEST(Handles, WaitRefusesTooManyObjectsAndWaitAll) {
  EventHandle event(true, true);
  HANDLE many[MAXIMUM_WAIT_OBJECTS];
  std::fill(std::begin(many), std::end(many), event.handle);
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, 0), WAIT_FAILED);
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS - 1, many, FALSE, 0, 0), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, many, TRUE, 0, 0), WAIT_FAILED);
}

TEST(Input, QueuedInputWakesTheWaitWithCount) {
  PipeInput input;
  EventHandle event(false, false);
  const HANDLE list[] = {event};
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), 0u);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    input.queue();
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, list, FALSE, 5000, QS_RAWINPUT), WAIT_OBJECT_0 + 1);
  producer.join();
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(QS_RAWINPUT, QS_RAWINPUT)));
  // Without QS_RAWINPUT in the mask, queued input does not end the wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, list, FALSE, 0, 0), WAIT_TIMEOUT);
  // A signalled handle comes before queued input.
  SetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, list, FALSE, 0, QS_RAWINPUT), WAIT_OBJECT_0);
}

} // namespace
