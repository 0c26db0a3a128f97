// A connected loopback TCP pair made with Winsock calls alone, for tests
// that state Windows' socket behaviour on our layer and under Wine alike.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

// `ours` is the socket under test (the accepted end), `peer` plays the other
// end. Both are closed with the pair; Winsock is started for its lifetime.
class TcpPair {
public:
  TcpPair() {
    WSADATA data;
    started_ = WSAStartup(0x0202, &data) == 0;
    EXPECT_TRUE(started_);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(peer, INVALID_SOCKET);
    EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ours = accept(listener, nullptr, nullptr);
    EXPECT_NE(ours, INVALID_SOCKET);
    closesocket(listener);
  }
  ~TcpPair() {
    close_ours();
    close_peer();
    if (started_) {
      WSACleanup();
    }
  }
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;

  // Whether both ends were made: a test asserts this before it uses them.
  bool connected() const { return ours != INVALID_SOCKET && peer != INVALID_SOCKET; }
  void close_ours() { close(ours); }
  void close_peer() { close(peer); }

  SOCKET ours = INVALID_SOCKET;
  SOCKET peer = INVALID_SOCKET;

private:
  static void close(SOCKET &s) {
    if (s != INVALID_SOCKET) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  bool started_ = false;
};
