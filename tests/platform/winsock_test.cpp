// Socket events: what WSAEventSelect records and WSAEnumNetworkEvents reports.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SocketPair : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(static_cast<SOCKET>(ours), event, FD_READ | FD_CLOSE), 0);
  }
  void TearDown() override {
    WSACloseEvent(event);
    close(ours);
    if (peer >= 0) {
      close(peer);
    }
  }
  WSANETWORKEVENTS enumerate() {
    WSANETWORKEVENTS events{};
    EXPECT_EQ(WSAEnumNetworkEvents(static_cast<SOCKET>(ours), event, &events), 0);
    return events;
  }

  int ours = -1;
  int peer = -1;
  HANDLE event = nullptr;
};

TEST_F(SocketPair, DataSignalsTheEventAsReadAndEnumerationResetsIt) {
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(write(peer, "ab", 2), 2);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  const WSANETWORKEVENTS events = enumerate();
  EXPECT_EQ(events.lNetworkEvents, FD_READ);
  EXPECT_EQ(events.iErrorCode[FD_READ_BIT], 0);
  char buffer[2];
  ASSERT_EQ(read(ours, buffer, 2), 2);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(SocketPair, PeerCloseIsReportedOnceAsClose) {
  close(peer);
  peer = -1;
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(enumerate().lNetworkEvents, FD_CLOSE);
  // Reported once: the socket no longer wakes waits.
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  EXPECT_EQ(enumerate().lNetworkEvents, 0);
}

TEST_F(SocketPair, ANewSelectionCancelsTheEarlierOne) {
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WSAEventSelect(static_cast<SOCKET>(ours), second, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(write(peer, "x", 1), 1);
  EXPECT_EQ(WaitForSingleObject(second, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  WSACloseEvent(second);
}

TEST(Winsock, PendingSocketErrorIsReportedWithTheRead) {
  // A connected datagram socket towards a port nobody listens on gets
  // "connection refused" pending after a send.
  int listener = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  close(listener); // the port is now closed
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WSAEventSelect(static_cast<SOCKET>(fd), event, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(send(fd, "x", 1, 0), 1);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  WSANETWORKEVENTS events{};
  ASSERT_EQ(WSAEnumNetworkEvents(static_cast<SOCKET>(fd), event, &events), 0);
  EXPECT_EQ(events.lNetworkEvents & FD_READ, FD_READ);
  EXPECT_EQ(events.iErrorCode[FD_READ_BIT], WSAECONNREFUSED);
  WSACloseEvent(event);
  close(fd);
}

TEST(Winsock, RefusesWhatIsNotASocket) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WSAEventSelect(static_cast<SOCKET>(fds[0]), event, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  WSANETWORKEVENTS events;
  EXPECT_EQ(WSAEnumNetworkEvents(static_cast<SOCKET>(fds[0]), event, &events), SOCKET_ERROR);
  CloseHandle(event);
  close(fds[0]);
  close(fds[1]);
}

} // namespace
