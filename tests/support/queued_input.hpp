// Things that wake the loop for tests of waits and kopoll: raw input queued
// for the thread (played by a pipe: readable means queued), and a socket with
// a receive error pending.
#pragma once

#include <windows.h>

#include "platform/linux/sync.hpp"
#include "platform/linux/unique_fd.hpp"
#include "support/set_later.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


class PipeInput final : public koplatform::InputQueue {
public:
  PipeInput() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    koplatform::set_input_queue(this);
  }
  ~PipeInput() override { koplatform::set_input_queue(nullptr); }
  UINT pending(UINT flags) override {
    pollfd entry{read_end.get(), POLLIN, 0};
    return (flags & QS_RAWINPUT) != 0 && poll(&entry, 1, 0) == 1 ? QS_RAWINPUT : 0;
  }
  void wait_fds(koplatform::PollSet &set, UINT) override { set.add(read_end.get(), POLLIN); }
  void queue() { ASSERT_EQ(write(write_end.get(), "i", 1), 1); }
  void drain() {
    char byte;
    ASSERT_EQ(read(read_end.get(), &byte, 1), 1);
  }

  koplatform::UniqueFd read_end;
  koplatform::UniqueFd write_end;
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
