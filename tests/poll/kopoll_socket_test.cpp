// The event loop over sockets, as on Windows: a loopback TCP connection made
// with Winsock calls alone, its events selected by kopoll_register_fd.
#include <winsock2.h>
#include <windows.h>

#include <koinput/kopoll.h>

#include "poll/kopoll_fixture.hpp"
#include "support/set_later.hpp"
#include "support/tcp_pair.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// kopoll names sockets by int, as its interface has them.
int fd_of(SOCKET s) { return static_cast<int>(s); }

class KopollSocket : public Kopoll {
protected:
  void SetUp() override {
    Kopoll::SetUp();
    ASSERT_TRUE(pair.connected());
    socket_under_test = pair.ours;
  }
  void TearDown() override {
    kopoll_remove_fd(fd_of(pair.ours));
    Kopoll::TearDown();
  }
  void peer_sends(const std::string &data) {
    ASSERT_EQ(send(pair.peer, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
  }

  TcpPair pair;

public:
  static inline SOCKET socket_under_test = INVALID_SOCKET;
};

int read_socket(int user) {
  char buffer[16];
  const int got = recv(KopollSocket::socket_under_test, buffer, sizeof buffer, 0);
  calls.push_back(call('s', user).append(":").append(buffer, got > 0 ? static_cast<size_t>(got) : 0));
  return 1;
}

TEST_F(KopollSocket, DataOnASocketRunsItsReadCallback) {
  ASSERT_EQ(kopoll_register_fd(fd_of(pair.ours), 4, read_socket, nullptr, on_close), 0);
  peer_sends("hello");
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"s4:hello"}));
  // Registering the socket again keeps one slot with the new user value.
  ASSERT_EQ(kopoll_register_fd(fd_of(pair.ours), 6, read_socket, nullptr, on_close), 0);
  peer_sends("again");
  calls.clear();
  kopoll();
  EXPECT_EQ(calls, (std::vector<std::string>{"s6:again"}));
}

TEST_F(KopollSocket, ASocketThatWasClosedIsRefused) {
  const int closed = fd_of(pair.ours);
  pair.close_ours();
  CaptureStderr();
  EXPECT_EQ(kopoll_register_fd(closed, 1, on_read, nullptr, on_close), -1);
  EXPECT_NE(GetCapturedStderr().find("kopoll_register_fd: WSAEventSelect failed.\n"), std::string::npos);
}

TEST_F(KopollSocket, CloseAloneCallsNothingAndDoesNotWakeTheLoopAgain) {
  ASSERT_EQ(kopoll_register_fd(fd_of(pair.ours), 4, on_read, nullptr, on_close), 0);
  HANDLE tick = event();
  ASSERT_EQ(kopoll_register_handle(tick, 9, on_read, nullptr, on_close), 0);
  pair.close_peer();
  // The close reaches the socket before the tick is set: both are served by
  // the pass after the first wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

class KopollLeftData : public KopollSocket {
protected:
  void SetUp() override {
    KopollSocket::SetUp();
    ASSERT_EQ(kopoll_register_fd(fd_of(pair.ours), 4, leave_the_data, nullptr, on_close), 0);
    tick = event();
    ASSERT_EQ(kopoll_register_handle(tick, 9, on_read, nullptr, on_close), 0);
  }
  // The peer sends `data`; one kopoll call, which the tick ends a while later.
  void poll_after_sending(const std::string &data) {
    ResetEvent(tick);
    peer_sends(data);
    std::thread later = set_later(tick, 100);
    kopoll();
    later.join();
  }

  HANDLE tick = nullptr;
};

TEST_F(KopollLeftData, AReadCallbackThatLeavesTheDataIsCalledOnce) {
  poll_after_sending("data");
  EXPECT_EQ(calls, (std::vector<std::string>{"l4", "r9"}));
}

// Windows records FD_READ again when new data arrives behind unread data, so
// such a callback is called once more for each arrival; Wine 8 does not, so
// the case runs on our layer only.
TEST_F(KopollLeftData, AReadCallbackThatLeavesTheDataIsCalledAgainWhenMoreArrives) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 records no FD_READ for new data until a recv";
  }
  poll_after_sending("data");
  poll_after_sending("more");
  EXPECT_EQ(calls, (std::vector<std::string>{"l4", "r9", "l4", "r9"}));
}

} // namespace
