// Waits on our layer: its handle table's generation tags and its raw input
// queue, which the tests play through a pipe.
#include <windows.h>

#include "platform/event_handle.hpp"
#include "support/queued_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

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

// The queue is what its sources hold together; a source that ends is no longer asked.
TEST(Input, EverySourceOfTheQueueCountsUntilItIsRemoved) {
  auto first = std::make_unique<PipeInput>();
  PipeInput second;
  second.queue();
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(QS_RAWINPUT, QS_RAWINPUT))) << "the later source";
  first->queue();
  first.reset();
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(0, QS_RAWINPUT))) << "only the later source's, seen";
  second.drain();
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), 0u);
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
