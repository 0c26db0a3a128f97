// The event loop over a descriptor that is not a socket, a datagram socket
// with a refusal pending, the raw-input hook and a handle closed behind its
// back: played through POSIX sockets and pipes, our layer's input queue and
// its handle tags, Linux only. Connected sockets: kopoll_socket_test.cpp.
#include <winsock2.h>
#include <windows.h>

#include <koinput/kopoll.h>

#include "poll/kopoll_fixture.hpp"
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

// A handle closed behind the loop stays invalid here thanks to our layer's
// generation tags; Windows gives its value to the next object at once (the
// capture file opened below takes it), so this is a test of our layer.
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

// A socket whose number comes to name a pipe: what WSAEnumNetworkEvents
// meets here when a socket goes away behind the loop. (A socket closed by
// closesocket on Windows leaves its event set, and gets the same close
// callback; here the close also ends what the wait would have recorded.)
TEST(KopollUnixSocket, ASocketWhoseEventsCannotBeReadGetsTheCloseCallback) {
  calls.clear();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  koplatform::UniqueFd ours(pair[0]);
  koplatform::UniqueFd peer(pair[1]);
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
  kopoll_remove_fd(ours.get());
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

// `h` watched as slot 1, and the input hook draining `queue`.
void watch_with_drain_hook(PipeInput &queue, HANDLE h) {
  input = &queue;
  rawinput_calls = 0;
  ASSERT_EQ(kopoll_register_handle(h, 1, on_read, nullptr, on_close), 0);
  kopoll_set_rawinput_callback(drain_input);
}

TEST_F(Kopoll, InputOnlyWakeRunsTheHookTestsEverySlotAndWaitsAgainWhenNoneIsReady) {
  PipeInput queue;
  HANDLE h = event();
  ASSERT_NO_FATAL_FAILURE(watch_with_drain_hook(queue, h));
  queue.queue();
  std::thread later = set_later(h, 30);
  kopoll();
  later.join();
  EXPECT_EQ(rawinput_calls, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"r1"}));
}

TEST_F(Kopoll, TheHookRunsAfterAWaitThatAHandleEnded) {
  PipeInput queue;
  HANDLE h = event();
  ASSERT_NO_FATAL_FAILURE(watch_with_drain_hook(queue, h));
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
