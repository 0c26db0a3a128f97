// Things that wake the loop for tests of waits and kopoll: raw input queued
// for the thread (played by a count and a pipe), and a socket with
// a receive error pending.
#pragma once

#include <windows.h>

#include "platform/linux/message_queue.hpp"
#include "platform/linux/unique_fd.hpp"
#include "support/set_later.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

// Raw input queued for the thread, played by a count and a pipe: each queue()
// adds one input and one byte, and the bytes not yet read stand for the input
// that is new since the thread last looked at its queue. The input is taken
// by drain(), never as a message.
class PipeInput final : public koplatform::MessageSource {
public:
  PipeInput() : MessageSource(WM_INPUT) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    koplatform::message_queue_add_source(*this);
  }
  ~PipeInput() override { koplatform::message_queue_remove_source(*this); }
  koplatform::QueueStatus status(UINT flags, bool look) override {
    koplatform::QueueStatus status;
    if ((flags & QS_RAWINPUT) == 0) {
      return status;
    }
    if (queued.load() > 0) {
      pollfd entry{read_end.get(), POLLIN, 0};
      status.queued = QS_RAWINPUT;
      status.fresh = poll(&entry, 1, 0) == 1 ? QS_RAWINPUT : 0;
    }
    if (look) {
      forget();
    }
    return status;
  }
  void wait_fds(koplatform::PollSet &set, UINT) override { set.add(read_end.get(), POLLIN); }
  bool take(HWND, bool, MSG &) override { return false; }
  void dispatched(const MSG &) override {}
  void window_destroyed(HWND) override {}
  void queue() {
    queued.fetch_add(1);
    ASSERT_EQ(write(write_end.get(), "i", 1), 1);
  }
  // Takes one input, which looks at the queue as PeekMessage does.
  void drain() {
    ASSERT_GT(queued.fetch_sub(1), 0);
    forget();
  }

private:
  koplatform::UniqueFd read_end;
  koplatform::UniqueFd write_end;
  std::atomic<int> queued{0};

  void forget() {
    char bytes[64];
    while (read(read_end.get(), bytes, sizeof bytes) > 0) {
    }
  }
};

// A connected datagram socket towards a loopback port that nobody listens on:
// after a send, "connection refused" is pending on it.
inline koplatform::UniqueFd refused_datagram_socket() {
  koplatform::UniqueFd listener(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
  listener.reset(); // the port is closed now
  koplatform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  return fd;
}
