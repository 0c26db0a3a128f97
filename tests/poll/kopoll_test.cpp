// The event loop: registration rules, dispatch order and readiness, sockets,
// and the raw-input hook.
#include <winsock2.h>
#include <windows.h>

#include <koinput/kopoll.h>

#include "support/queued_input.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What the callbacks saw, in order: "r<user>", "w<user>", "c<user>".
std::vector<std::string> calls;
int stop_after_read = 1;

// "<kind><user>", built by appending: GCC 12 at -O3 misreads a literal put in
// front of a temporary string as an overlapping copy (-Wrestrict).
std::string call(char kind, int user) {
  std::string text(1, kind);
  text += std::to_string(user);
  return text;
}

int on_read(int user) {
  calls.push_back(call('r', user));
  return stop_after_read;
}
int on_read_again(int user) {
  calls.push_back(call('R', user));
  return 1;
}
int on_write(int user) {
  calls.push_back(call('w', user));
  return 1;
}
int on_close(int user) {
  calls.push_back(call('c', user));
  return 0;
}

class Kopoll : public ::testing::Test {
protected:
  void SetUp() override {
    calls.clear();
    stop_after_read = 1;
  }
  void TearDown() override {
    for (HANDLE event : events) {
      kopoll_remove_handle(event);
      CloseHandle(event);
    }
    kopoll_set_rawinput_callback(nullptr);
  }
  HANDLE event(bool manual = true) {
    HANDLE h = CreateEventA(nullptr, manual, FALSE, nullptr);
    events.push_back(h);
    return h;
  }
  std::vector<HANDLE> events;
};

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

TEST_F(Kopoll, ADescriptorThatIsNotASocketIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  koplatform::UniqueFd read_end(fds[0]);
  koplatform::UniqueFd write_end(fds[1]);
  ASSERT_EQ(write(write_end.get(), "x", 1), 1);
  CaptureStderr();
  EXPECT_EQ(kopoll_register_fd(read_end.get(), 1, on_read, nullptr, on_close), -1);
  EXPECT_NE(GetCapturedStderr().find("kopoll_register_fd: WSAEventSelect failed.\n"), std::string::npos);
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
  EXPECT_NE(err.find(" kopoll: WaitForSingleObject failed with error: The handle is invalid.\n"), std::string::npos)
      << err;
}

// Ends the test program when a loop that should return does not: a hang
// then fails the test instead of stalling the run.
class Watchdog {
public:
  explicit Watchdog(int milliseconds)
      : thread_([this, milliseconds] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return disarmed_; })) {
            std::fprintf(stderr, "kopoll did not return within %d ms\n", milliseconds);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  std::thread thread_;
};

TEST_F(Kopoll, AHandleClosedBehindTheLoopIsReportedOnceAndNoLongerWaitedOn) {
  HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = event(false);
  HANDLE later = event();
  ASSERT_EQ(kopoll_register_handle(closed, 1, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(ready, 2, on_read, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_handle(later, 3, on_read, nullptr, on_close), 0);
  ASSERT_TRUE(CloseHandle(closed));
  // Signalled when the wait fails: its turn must not be lost.
  SetEvent(ready);
  CaptureStderr();
  {
    const Watchdog watchdog(5000);
    kopoll();
    std::thread set = set_later(later, 30);
    kopoll();
    set.join();
  }
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(calls, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(err.rfind("src/poll/windows/kopoll:", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(" kopoll: WaitForSingleObject failed with error: The handle is invalid.\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The slot stays taken until its owner removes it.
  kopoll_remove_handle(closed);
}

class KopollSocket : public Kopoll {
protected:
  void SetUp() override {
    Kopoll::SetUp();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
  void TearDown() override {
    kopoll_remove_fd(ours.get());
    Kopoll::TearDown();
  }
  koplatform::UniqueFd ours;
  koplatform::UniqueFd peer;
};

int socket_fd = -1;
int read_socket(int user) {
  char buffer[16];
  const ssize_t got = read(socket_fd, buffer, sizeof buffer);
  calls.push_back(call('s', user).append(":").append(buffer, got > 0 ? static_cast<size_t>(got) : 0));
  return 1;
}

TEST_F(KopollSocket, DataOnASocketRunsItsReadCallback) {
  socket_fd = ours.get();
  ASSERT_EQ(kopoll_register_fd(ours.get(), 4, read_socket, nullptr, on_close), 0);
  ASSERT_EQ(write(peer.get(), "hello", 5), 5);
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"s4:hello"}));
  // Registering the socket again keeps one slot with the new user value.
  ASSERT_EQ(kopoll_register_fd(ours.get(), 6, read_socket, nullptr, on_close), 0);
  ASSERT_EQ(write(peer.get(), "again", 5), 5);
  calls.clear();
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"s6:again"}));
}

TEST_F(KopollSocket, CloseAloneCallsNothingAndDoesNotWakeTheLoopAgain) {
  ASSERT_EQ(kopoll_register_fd(ours.get(), 4, on_read, nullptr, on_close), 0);
  HANDLE tick = event();
  ASSERT_EQ(kopoll_register_handle(tick, 9, on_read, nullptr, on_close), 0);
  peer.reset();
  SetEvent(tick);
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"r9"}));
  // With the close reported, only the event ends the next wait.
  ResetEvent(tick);
  std::thread later = set_later(tick, 30);
  calls.clear();
  const auto start = std::chrono::steady_clock::now();
  kopoll();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  later.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"r9"}));
}

// A read callback that leaves the data is not called again until a recv:
// the loop does not spin on it, and the other slots keep their turn.
int leave_the_data(int user) {
  calls.push_back(call('l', user));
  return 0;
}

TEST_F(KopollSocket, AReadCallbackThatLeavesTheDataIsCalledOnce) {
  ASSERT_EQ(kopoll_register_fd(ours.get(), 4, leave_the_data, nullptr, on_close), 0);
  HANDLE tick = event();
  ASSERT_EQ(kopoll_register_handle(tick, 9, on_read, nullptr, on_close), 0);
  ASSERT_EQ(write(peer.get(), "data", 4), 4);
  std::thread later = set_later(tick, 100);
  kopoll();
  later.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"l4", "r9"}));
}

int replaced_fd = -1;
int replace_other_socket(int user) {
  calls.push_back(call('x', user));
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  dup2(fds[0], replaced_fd); // the number now names a pipe, not a socket
  close(fds[0]);
  close(fds[1]);
  return 1;
}

TEST_F(KopollSocket, ASocketWhoseEventsCannotBeReadGetsTheCloseCallback) {
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  koplatform::UniqueFd victim(other[0]);
  koplatform::UniqueFd victim_peer(other[1]);
  replaced_fd = victim.get();
  ASSERT_EQ(kopoll_register_fd(ours.get(), 1, replace_other_socket, nullptr, on_close), 0);
  ASSERT_EQ(kopoll_register_fd(victim.get(), 2, on_read, nullptr, on_close), 0);
  ASSERT_EQ(write(peer.get(), "a", 1), 1);
  ASSERT_EQ(write(victim_peer.get(), "b", 1), 1);
  CaptureStderr();
  kopoll();
  const std::string err = GetCapturedStderr();
  kopoll_remove_fd(victim.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"x1", "c2"}));
  EXPECT_NE(err.find(" kopoll: WSAEnumNetworkEvents failed with error: "), std::string::npos) << err;
}

TEST(KopollSocketError, AReadCarryingAnErrorCodeGetsTheCloseCallback) {
  calls.clear();
  koplatform::UniqueFd fd = refused_datagram_socket();
  ASSERT_EQ(kopoll_register_fd(fd.get(), 8, on_read, nullptr, on_close), 0);
  HANDLE tick = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(kopoll_register_handle(tick, 9, on_read, nullptr, on_close), 0);
  ASSERT_EQ(send(fd.get(), "x", 1, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the refusal arrives
  SetEvent(tick);
  CaptureStderr();
  kopoll();
  EXPECT_NE(GetCapturedStderr().find("kopoll: iErrorCode[FD_READ_BIT] is set\n"), std::string::npos);
  EXPECT_EQ(calls, (std::vector<std::string>{"c8", "r9"}));
  kopoll_remove_fd(fd.get());
  kopoll_remove_handle(tick);
  CloseHandle(tick);
}

PipeInput *input = nullptr;
int rawinput_calls = 0;
int drain_input() {
  ++rawinput_calls;
  input->drain();
  return 1; // ignored by the loop
}

TEST_F(Kopoll, InputOnlyWakeRunsTheHookTestsEverySlotAndWaitsAgainWhenNoneIsReady) {
  PipeInput queue;
  input = &queue;
  rawinput_calls = 0;
  HANDLE h = event();
  ASSERT_EQ(kopoll_register_handle(h, 1, on_read, nullptr, on_close), 0);
  kopoll_set_rawinput_callback(drain_input);
  queue.queue();
  std::thread later = set_later(h, 30);
  kopoll();
  later.join();
  EXPECT_EQ(rawinput_calls, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"r1"}));
}

TEST_F(Kopoll, TheHookRunsAfterAWaitThatAHandleEnded) {
  PipeInput queue;
  input = &queue;
  rawinput_calls = 0;
  HANDLE h = event();
  ASSERT_EQ(kopoll_register_handle(h, 1, on_read, nullptr, on_close), 0);
  kopoll_set_rawinput_callback(drain_input);
  SetEvent(h);
  queue.queue();
  kopoll();
  EXPECT_EQ(rawinput_calls, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"r1"}));
}

HANDLE set_by_hook = nullptr;
int hook_sets_event() {
  ++rawinput_calls;
  input->drain();
  SetEvent(set_by_hook);
  return 0;
}

TEST_F(Kopoll, RawInputRunsBeforeTheSlotsAreDispatched) {
  PipeInput queue;
  input = &queue;
  rawinput_calls = 0;
  set_by_hook = event();
  ASSERT_EQ(kopoll_register_handle(set_by_hook, 2, on_read, nullptr, on_close), 0);
  kopoll_set_rawinput_callback(hook_sets_event);
  queue.queue();
  kopoll(); // one wake-up: the hook, then the slot it made ready
  EXPECT_EQ(rawinput_calls, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"r2"}));
}

} // namespace
