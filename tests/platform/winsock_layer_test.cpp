// This layer's own choices for Winsock over descriptors: local sockets,
// datagram errors, what is refused, and that the C library's receive is the
// re-enabling call.
#include <winsock2.h>
#include <windows.h>

#include "support/queued_input.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class LocalPair : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours.reset(fds[0]);
    peer.reset(fds[1]);
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(static_cast<SOCKET>(ours.get()), event, FD_READ | FD_CLOSE), 0);
  }
  void TearDown() override { WSACloseEvent(event); }
  WSANETWORKEVENTS enumerate() {
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSAEnumNetworkEvents(static_cast<SOCKET>(ours.get()), event, &events), 0);
    return events;
  }

  koplatform::UniqueFd ours;
  koplatform::UniqueFd peer;
  HANDLE event = nullptr;
};

// A local socket shows no difference between the peer's close and a shutdown
// of its own: its hang-up is taken as the peer's close, reported once.
TEST_F(LocalPair, AHangUpIsReportedOnceAsClose) {
  peer.reset();
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(enumerate().lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  EXPECT_EQ(enumerate().lNetworkEvents, 0);
}

// A read callback calls the C library's recv: that is the call which
// re-enables FD_READ, read() is not (on Windows, ReadFile is not either).
TEST_F(LocalPair, TheCLibrarysRecvReenablesReadAndReadDoesNot) {
  ASSERT_EQ(write(peer.get(), "abcd", 4), 4);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
  char buffer[2];
  ASSERT_EQ(read(ours.get(), buffer, 1), 1);
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  ASSERT_EQ(::recv(ours.get(), buffer, 1, 0), 1);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
  // A failing receive re-enables as well, and sets Winsock's last error.
  ASSERT_EQ(::recv(ours.get(), buffer, 2, 0), 2);
  EXPECT_EQ(::recv(ours.get(), buffer, 2, 0), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(write(peer.get(), "e", 1), 1);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
}

TEST(WinsockLayer, APendingDatagramErrorIsReportedWithTheRead) {
  koplatform::UniqueFd refused = refused_datagram_socket();
  const int fd = refused.get();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WSAEventSelect(static_cast<SOCKET>(fd), event, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(send(fd, "x", 1, 0), 1);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  WSANETWORKEVENTS events{};
  ASSERT_EQ(WSAEnumNetworkEvents(static_cast<SOCKET>(fd), event, &events), 0);
  EXPECT_EQ(events.lNetworkEvents & FD_READ, FD_READ);
  EXPECT_EQ(events.iErrorCode[FD_READ_BIT], WSAECONNREFUSED);
  WSACloseEvent(event);
}

TEST(WinsockLayer, RefusesWhatIsNotASocketAndEventsItDoesNotRecord) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WSAEventSelect(static_cast<SOCKET>(fds[0]), event, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  WSANETWORKEVENTS events;
  EXPECT_EQ(WSAEnumNetworkEvents(static_cast<SOCKET>(fds[0]), event, &events), SOCKET_ERROR);
  EXPECT_EQ(closesocket(static_cast<SOCKET>(fds[0])), SOCKET_ERROR);
  close(fds[0]);
  close(fds[1]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (const long unsupported : {FD_OOB, FD_ACCEPT, FD_CONNECT, FD_READ | (1 << 7)}) {
    EXPECT_EQ(WSAEventSelect(static_cast<SOCKET>(fds[0]), event, unsupported), SOCKET_ERROR) << unsupported;
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  }
  EXPECT_EQ(closesocket(static_cast<SOCKET>(fds[0])), 0);
  close(fds[1]);
  CloseHandle(event);
}

} // namespace
