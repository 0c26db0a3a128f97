// Waits on our layer: its handle table and its raw input queue, which the
// tests play through a pipe. Windows reuses a closed handle's value at once;
// our layer's generation tags make a stale handle fail instead, and we keep
// that. MsgWaitForMultipleObjects with wait-all is refused here (Windows
// waits for all the objects and input).
#include <windows.h>

#include "platform/event_handle.hpp"
#include "support/queued_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace {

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
