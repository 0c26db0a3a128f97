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

HANDLE tagged(HANDLE handle, uintptr_t bits) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(handle) | bits); }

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

// Our layer's own choice, Linux only: Windows gives a closed handle's value
// to the next object at once, so a stale handle reaches that object; here a
// generation tag makes the stale handle fail, and the new object gets
// another value.
TEST(LayerHandles, AStaleHandleFailsInsteadOfReachingTheNextObject) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  HANDLE reused = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  EXPECT_NE(reused, event);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(tagged(event, 1), 0), WAIT_FAILED) << "tag bits do not hide the generation";
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_OBJECT_0);
  CloseHandle(reused);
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
  SetLastError(0);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, twice, TRUE, 0, QS_RAWINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MsgWaitForMultipleObjects(2, twice, FALSE, 0, 0), WAIT_OBJECT_0) << "wait-any takes it";
}

// Input here is played by the test's own queue, so these run on our layer only.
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
  // Without QS_RAWINPUT in the mask, queued input does not end the wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, list, FALSE, 0, 0), WAIT_TIMEOUT);
  // A signalled handle comes before queued input.
  SetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, list, FALSE, 0, QS_RAWINPUT), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, list, FALSE, 0, QS_RAWINPUT), WAIT_OBJECT_0 + 1) << "a wait is no look";
}

// GetQueueStatus looks at the queue: input queued before the look is still
// there (high word) but no longer new (low word), and wakes no wait; only
// input that comes after it does.
TEST(Input, GetQueueStatusIsALookAfterWhichOnlyNewInputWakes) {
  PipeInput input;
  input.queue();
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(QS_RAWINPUT, QS_RAWINPUT)));
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(0, QS_RAWINPUT)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30, QS_RAWINPUT), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    input.queue();
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_RAWINPUT), WAIT_OBJECT_0);
  producer.join();
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(QS_RAWINPUT, QS_RAWINPUT)));
}

TEST(WaitAll, EndsWhenEveryObjectIsSignalledAndNewInputHasCome) {
  PipeInput input;
  EventHandle automatic(false, true);
  EventHandle manual(true, false);
  const HANDLE both[] = {automatic, manual};
  input.queue();
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, TRUE, 0, QS_RAWINPUT), WAIT_TIMEOUT) << "one object not signalled";
  EXPECT_TRUE(is_signalled(automatic)) << "and nothing consumed";
  SetEvent(automatic);

  // The last object set from another thread ends a sleeping wait, and every
  // object is satisfied together.
  std::thread setter = set_later(manual, 20);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, TRUE, 5000, QS_RAWINPUT), WAIT_OBJECT_0);
  setter.join();
  EXPECT_FALSE(is_signalled(automatic));
  EXPECT_TRUE(is_signalled(manual));

  // Input that the thread has looked at does not count; new input does.
  SetEvent(automatic);
  GetQueueStatus(QS_RAWINPUT);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, TRUE, 20, QS_RAWINPUT), WAIT_TIMEOUT);
  input.queue();
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, TRUE, 0, QS_RAWINPUT), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, TRUE, 0, QS_RAWINPUT), WAIT_OBJECT_0) << "input alone, no object";
}

} // namespace
