// The event loop over events: registration rules, dispatch order and
// readiness, as on Windows.
#include <windows.h>

#include <koinput/kopoll.h>

#include "poll/kopoll_fixture.hpp"
#include "support/set_later.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST_F(Kopoll, RegistrationErrorsAreReportedAndChangeNothing) {
  HANDLE h = event();
  struct Case {
    int result;
    const char *message;
  };
  CaptureStderr();
  const Case cases[] = {
      {kopoll_register_fd(-1, 0, on_read, nullptr, on_close), "kopoll_register_fd: fd is invalid\n"},
      {kopoll_register_fd(0, 0, on_read, nullptr, nullptr), "kopoll_register_fd: fp_close is mandatory\n"},
      {kopoll_register_fd(0, 0, nullptr, nullptr, on_close), "kopoll_register_fd: fp_read and fp_write are NULL\n"},
      {kopoll_register_fd(0, 0, nullptr, on_write, on_close), "kopoll_register_fd: fp_read is mandatory for a socket\n"},
      {kopoll_register_handle(INVALID_HANDLE_VALUE, 0, on_read, nullptr, on_close),
       "kopoll_register_handle: handle is invalid\n"},
      {kopoll_register_handle(h, 0, on_read, nullptr, nullptr), "kopoll_register_handle: fp_close is mandatory\n"},
      {kopoll_register_handle(h, 0, nullptr, nullptr, on_close),
       "kopoll_register_handle: fp_read and fp_write are NULL\n"},
  };
  const std::string out = GetCapturedStderr();
  size_t at = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, -1) << c.message;
    const size_t found = out.find(c.message, at);
    ASSERT_NE(found, std::string::npos) << c.message << " in\n" << out;
    at = found;
  }
  EXPECT_EQ(out.rfind("src/poll/windows/kopoll:", 0), 0u) << out;
  // Nothing was registered: with the raw-input hook as the only wake-up and
  // nothing queued, a wait for h would block; h signalled must not dispatch.
  SetEvent(h);
  ASSERT_EQ(kopoll_register_handle(event(), 5, on_read, nullptr, on_close), 0);
  SetEvent(events.back());
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"r5"}));
}

TEST_F(Kopoll, RegisteringAHandleAgainReplacesItsCallbacksInTheSameSlot) {
  HANDLE h = event();
  ASSERT_EQ(kopoll_register_handle(h, 1, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(h, 2, on_read_again, nullptr, on_close), 0);
  SetEvent(h);
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"R2"}));
}

TEST_F(Kopoll, SixtyThreeSlotsThenNoneAndTheLowestFreedSlotIsReusedFirst) {
  stop_after_read = 0;
  for (int i = 0; i < KOPOLL_SLOTS; ++i) {
    ASSERT_EQ(kopoll_register_handle(event(), i, on_read, nullptr, on_close), 0);
  }
  HANDLE extra = event();
  CaptureStderr();
  EXPECT_EQ(kopoll_register_handle(extra, 99, on_read, nullptr, on_close), -1);
  EXPECT_NE(GetCapturedStderr().find("kopoll_register_handle: no slot available\n"), std::string::npos);

  // Free slots 40 and 5; the next registration takes 5, which dispatch order shows.
  kopoll_remove_handle(events[40]);
  kopoll_remove_handle(events[5]);
  ASSERT_EQ(kopoll_register_handle(extra, 99, on_read_again, nullptr, on_close), 0);
  SetEvent(events[6]);
  SetEvent(extra);
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"R99", "r6"}));
}

TEST_F(Kopoll, WriteOnlyHandleGetsOnlyItsWriteCallback) {
  HANDLE h = event();
  ASSERT_EQ(kopoll_register_handle(h, 3, nullptr, on_write, on_close), 0);
  SetEvent(h);
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"w3"}));
}

TEST_F(Kopoll, HandlesSignalledTogetherAreAllServedInOnePassInSlotOrder) {
  HANDLE a = event(false);
  HANDLE b = event(false);
  HANDLE c = event(false);
  ASSERT_EQ(kopoll_register_handle(a, 1, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(b, 2, on_read, on_write, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(c, 3, on_read, nullptr, on_close), 0);
  SetEvent(c);
  SetEvent(b);
  SetEvent(a);
  kopoll(); // the first callback asks to return; the others still run
  EXPECT_EQ(calls, (std::vector<std::string>{"r1", "r2", "w2", "r3"}));
  // Auto-reset events were consumed by that pass: nothing is left to serve.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
}

TEST_F(Kopoll, RemovingWhatIsNotRegisteredChangesNothing) {
  HANDLE h = event();
  ASSERT_EQ(kopoll_register_handle(h, 7, on_read, nullptr, on_close), 0);
  // Ends the wait if h was lost, so that a fault fails instead of hanging.
  HANDLE guard = event();
  ASSERT_EQ(kopoll_register_handle(guard, 8, on_read, nullptr, on_close), 0);
  kopoll_remove_handle(event());
  kopoll_remove_handle(INVALID_HANDLE_VALUE);
  kopoll_remove_fd(12345);
  kopoll_remove_fd(-1); // h's slot holds fd -1 too
  SetEvent(h);
  std::thread later = set_later(guard, 50);
  kopoll();
  later.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"r7"}));
}

HANDLE self_removing = nullptr;
int remove_self(int user) {
  calls.push_back(call('x', user));
  kopoll_remove_handle(self_removing);
  return 1;
}

TEST_F(Kopoll, ACallbackMayRemoveItsOwnSlotDuringThePass) {
  self_removing = event();
  HANDLE later = event();
  ASSERT_EQ(kopoll_register_handle(self_removing, 1, remove_self, on_write, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(later, 2, on_read, nullptr, on_close), 0);
  SetEvent(self_removing);
  SetEvent(later);
  kopoll();
  // No write callback for the removed slot; the next slot is still served.
  EXPECT_EQ(calls, (std::vector<std::string>{"x1", "r2"}));
  calls.clear();
  kopoll(); // `later` is manual-reset and still set; self_removing is gone
  EXPECT_EQ(calls, (std::vector<std::string>{"r2"}));
}

HANDLE taken_in_the_pass = nullptr;
int take_another_slot(int user) {
  calls.push_back(call('x', user));
  kopoll_register_handle(taken_in_the_pass, 2, on_read, nullptr, on_close);
  return 1;
}

TEST_F(Kopoll, ASlotThatACallbackTakesIsServedInTheSamePass) {
  HANDLE first = event();
  taken_in_the_pass = event();
  ASSERT_EQ(kopoll_register_handle(first, 1, take_another_slot, nullptr, on_close), 0);
  SetEvent(first);
  SetEvent(taken_in_the_pass);
  kopoll();
  // The new slot comes after every slot taken before: the pass reaches it.
  EXPECT_EQ(calls, (std::vector<std::string>{"x1", "r2"}));
}

TEST_F(Kopoll, TheSlotTheWaitReportsIsFoundBehindAFreeSlot) {
  HANDLE gone = event();
  HANDLE h = event(false);
  ASSERT_EQ(kopoll_register_handle(gone, 1, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(h, 2, on_read, nullptr, on_close), 0);
  // Ends the wait after a missed dispatch, so that a fault fails instead of hanging.
  HANDLE guard = event();
  ASSERT_EQ(kopoll_register_handle(guard, 9, on_read, nullptr, on_close), 0);
  kopoll_remove_handle(gone);
  // h is entry 0 of the wait list but slot 1; the wait consumed its
  // auto-reset signal, so only the wait's own report can make it ready.
  SetEvent(h);
  std::thread later = set_later(guard, 50);
  kopoll();
  later.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"r2"}));
}

TEST_F(Kopoll, CallbacksThatAnswerZeroLetTheLoopWaitAgain) {
  stop_after_read = 0;
  HANDLE quiet = event(false);
  HANDLE last = event();
  ASSERT_EQ(kopoll_register_handle(quiet, 1, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(last, 2, on_read_again, nullptr, on_close), 0);
  SetEvent(quiet);
  std::thread later = set_later(last, 30);
  kopoll();
  later.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"r1", "R2"}));
}

HANDLE closed_by_callback = nullptr;
int close_other(int user) {
  calls.push_back(call('x', user));
  CloseHandle(closed_by_callback);
  return 1;
}

TEST_F(Kopoll, ASlotWhoseTestFailsIsReportedAndSkippedAndTheRestAreServed) {
  HANDLE first = event(false);
  closed_by_callback = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE third = event();
  ASSERT_EQ(kopoll_register_handle(first, 1, close_other, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(closed_by_callback, 2, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(third, 3, on_read, nullptr, on_close), 0);
  SetEvent(closed_by_callback);
  SetEvent(first);
  SetEvent(third);
  CaptureStderr();
  kopoll();
  const std::string err = GetCapturedStderr();
  kopoll_remove_handle(closed_by_callback);
  EXPECT_EQ(calls, (std::vector<std::string>{"x1", "r3"}));
  EXPECT_EQ(err.rfind("src/poll/windows/kopoll:", 0), 0u) << err;
  // The system's text follows; Wine's differs from Windows'.
  EXPECT_NE(err.find(" kopoll: WaitForSingleObject failed with error: "), std::string::npos) << err;
}

} // namespace
