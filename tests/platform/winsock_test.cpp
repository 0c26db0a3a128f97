// Socket network events as Windows records them for WSAEventSelect and
// WSAEnumNetworkEvents, over a loopback TCP connection. Written against
// Winsock alone: these are statements of Windows' behaviour, wherever they
// run; where Windows does other than Microsoft's documentation says, the
// test follows Windows and says so. Where Wine 8 departs from Windows, the
// check is skipped under Wine.
#include <winsock2.h>
#include <windows.h>

#include "support/tcp_pair.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A connected pair: `ours` is the socket under test, `peer` plays the other end.
class Connection : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pair.connected());
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
  }
  void TearDown() override { WSACloseEvent(event); }

  void select(long events) { ASSERT_EQ(WSAEventSelect(ours, event, events), 0); }
  WSANETWORKEVENTS enumerate() {
    WSANETWORKEVENTS record{};
    EXPECT_EQ(WSAEnumNetworkEvents(ours, event, &record), 0);
    return record;
  }
  // Whether the event is signalled within `milliseconds`.
  bool signalled(DWORD milliseconds) { return WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0; }
  // Everything recorded until `wanted` has been, or a second has gone by;
  // Windows may hand events that come together over in more than one record.
  WSANETWORKEVENTS collect(long wanted) {
    WSANETWORKEVENTS all{};
    for (int turn = 0; turn < 100 && (all.lNetworkEvents & wanted) != wanted; ++turn) {
      if (!signalled(10)) {
        continue;
      }
      const WSANETWORKEVENTS record = enumerate();
      for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
        if ((record.lNetworkEvents & (1L << bit)) != 0) {
          all.iErrorCode[bit] = record.iErrorCode[bit];
        }
      }
      all.lNetworkEvents |= record.lNetworkEvents;
    }
    return all;
  }
  void peer_sends(const std::string &data) {
    ASSERT_EQ(send(peer, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
  }
  int receive(int count) {
    char buffer[64];
    return static_cast<int>(recv(ours, buffer, count, 0));
  }
  void close_peer() { pair.close_peer(); }

  TcpPair pair;
  SOCKET &ours = pair.ours;
  SOCKET &peer = pair.peer;
  HANDLE event = nullptr;
};

TEST_F(Connection, DataLeftUnreadIsRecordedAgainOnlyAfterARecv) {
  select(FD_READ | FD_CLOSE);
  EXPECT_FALSE(signalled(0));
  peer_sends("abcd");
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
  // Left unread, the same data is not recorded again.
  EXPECT_FALSE(signalled(50));
  EXPECT_EQ(enumerate().lNetworkEvents, 0);
  // A recv that leaves data re-enables FD_READ, which is then recorded at once.
  EXPECT_EQ(receive(2), 2);
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
  // Drained: nothing until new data comes.
  EXPECT_EQ(receive(64), 2);
  EXPECT_FALSE(signalled(50));
  peer_sends("g");
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
}

// Windows records FD_READ for each arrival of data, even while earlier data
// waits unread and no recv has re-enabled it. Wine 8 records nothing until
// the recv, so it cannot confirm this: the case runs on our layer only.
TEST_F(Connection, NewDataIsRecordedThoughEarlierDataIsUnread) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 records no FD_READ for new data until a recv";
  }
  select(FD_READ | FD_CLOSE);
  peer_sends("ab");
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
  EXPECT_FALSE(signalled(50));
  peer_sends("cd");
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_READ);
  // Both arrivals are there to read; once drained, nothing more is recorded.
  EXPECT_EQ(receive(64), 4);
  EXPECT_FALSE(signalled(50));
  EXPECT_EQ(enumerate().lNetworkEvents, 0);
}

TEST_F(Connection, TheCloseIsRecordedOnceEvenAcrossSelections) {
  select(FD_READ | FD_CLOSE);
  close_peer();
  const WSANETWORKEVENTS closed = collect(FD_CLOSE);
  EXPECT_EQ(closed.lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(closed.iErrorCode[FD_CLOSE_BIT], 0);
  EXPECT_FALSE(signalled(50));
  select(FD_READ | FD_CLOSE);
  EXPECT_FALSE(signalled(50));
  EXPECT_EQ(enumerate().lNetworkEvents, 0);
}

TEST_F(Connection, AShutdownOfOurOwnIsNoCloseThePeersLaterCloseIs) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 records no FD_CLOSE for the peer's close after a shutdown of our own";
  }
  select(FD_READ | FD_CLOSE);
  ASSERT_EQ(shutdown(ours, SD_BOTH), 0);
  EXPECT_FALSE(signalled(50));
  EXPECT_EQ(enumerate().lNetworkEvents, 0);
  close_peer();
  const WSANETWORKEVENTS closed = collect(FD_CLOSE);
  EXPECT_EQ(closed.lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(closed.iErrorCode[FD_CLOSE_BIT], 0);
}

TEST_F(Connection, APeerCloseWithDataUnreadIsReadAndClose) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 holds FD_CLOSE back until the data is read";
  }
  select(FD_READ | FD_CLOSE);
  peer_sends("xyz");
  close_peer();
  const WSANETWORKEVENTS closed = collect(FD_READ | FD_CLOSE);
  EXPECT_EQ(closed.lNetworkEvents, FD_READ | FD_CLOSE);
  EXPECT_EQ(closed.iErrorCode[FD_READ_BIT], 0);
  EXPECT_EQ(closed.iErrorCode[FD_CLOSE_BIT], 0);
  // The data is still there to read, then the end of the stream.
  EXPECT_EQ(receive(64), 3);
  EXPECT_EQ(receive(64), 0);
}

// Microsoft's documentation names WSAECONNRESET for a connection that the
// remote side reset, but Windows records WSAECONNABORTED in
// iErrorCode[FD_CLOSE_BIT]; this follows Windows. Wine 8 records the reset as
// a close without an error, so it cannot confirm this: our layer only.
TEST_F(Connection, AResetIsACloseWithItsErrorCode) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 records a reset as a close with error 0";
  }
  select(FD_READ | FD_CLOSE);
  const linger abort_at_close{1, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort_at_close),
                       sizeof abort_at_close),
            0);
  close_peer();
  const WSANETWORKEVENTS reset = collect(FD_CLOSE);
  EXPECT_EQ(reset.lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(reset.iErrorCode[FD_CLOSE_BIT], WSAECONNABORTED);
}

TEST_F(Connection, EnumerationLeavesTheErrorCodesOfEventsThatDidNotOccur) {
  select(FD_READ | FD_CLOSE);
  peer_sends("a");
  ASSERT_TRUE(signalled(1000));
  WSANETWORKEVENTS record;
  record.lNetworkEvents = -1;
  for (int &code : record.iErrorCode) {
    code = 0x5A5A;
  }
  ASSERT_EQ(WSAEnumNetworkEvents(ours, event, &record), 0);
  EXPECT_EQ(record.lNetworkEvents, FD_READ);
  EXPECT_EQ(record.iErrorCode[FD_READ_BIT], 0);
  for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
    if (bit != FD_READ_BIT) {
      EXPECT_EQ(record.iErrorCode[bit], 0x5A5A) << bit;
    }
  }
  EXPECT_FALSE(signalled(0)) << "the enumeration resets the event";
}

TEST_F(Connection, WriteIsRecordedOnceConnectedThenAfterASendThatWouldBlock) {
  select(FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_WRITE);
  // Sends that go through record nothing.
  ASSERT_EQ(send(ours, "x", 1, 0), 1);
  EXPECT_FALSE(signalled(50));

  // Fill the connection until a send would block; the peer reads nothing yet.
  const std::vector<char> chunk(1 << 16, 'f');
  long total = 1;
  int result = 0;
  for (int sends = 0; sends < 4096; ++sends) {
    result = static_cast<int>(send(ours, chunk.data(), static_cast<int>(chunk.size()), 0));
    if (result == SOCKET_ERROR) {
      break;
    }
    total += result;
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_FALSE(signalled(50));

  // Room again once the peer has read it all.
  std::vector<char> sink(1 << 16);
  for (long got = 0; got < total;) {
    const int read = static_cast<int>(recv(peer, sink.data(), static_cast<int>(sink.size()), 0));
    ASSERT_GT(read, 0);
    got += read;
  }
  const WSANETWORKEVENTS room = collect(FD_WRITE);
  EXPECT_EQ(room.lNetworkEvents, FD_WRITE);
  EXPECT_EQ(room.iErrorCode[FD_WRITE_BIT], 0);
}

// FD_WRITE is re-enabled only by a send that would block: once reported, a
// new selection of the socket, with the same event or another, does not
// record it again while nothing has blocked. A record that a selection
// replaced before it was reported is made again.
TEST_F(Connection, WriteOnceReportedIsNotRecordedAgainByANewSelection) {
  constexpr long all = FD_READ | FD_WRITE | FD_CLOSE;
  select(all);
  ASSERT_TRUE(signalled(1000));
  select(all);
  ASSERT_TRUE(signalled(1000));
  EXPECT_EQ(enumerate().lNetworkEvents, FD_WRITE);

  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const struct {
    const char *name;
    HANDLE event;
    long events;
  } selections[] = {
      {"the same selection", event, all},
      {"a selection without FD_WRITE", event, FD_READ | FD_CLOSE},
      {"FD_WRITE selected again", event, all},
      {"another event", second, all},
  };
  for (const auto &selection : selections) {
    ASSERT_EQ(WSAEventSelect(ours, selection.event, selection.events), 0) << selection.name;
    EXPECT_NE(WaitForSingleObject(selection.event, 50), WAIT_OBJECT_0) << selection.name;
    WSANETWORKEVENTS record{};
    ASSERT_EQ(WSAEnumNetworkEvents(ours, selection.event, &record), 0) << selection.name;
    EXPECT_EQ(record.lNetworkEvents, 0) << selection.name;
  }
  WSACloseEvent(second);
}

TEST_F(Connection, ANewSelectionCancelsTheEarlierOne) {
  select(FD_READ | FD_CLOSE);
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WSAEventSelect(ours, second, FD_READ | FD_CLOSE), 0);
  peer_sends("x");
  EXPECT_EQ(WaitForSingleObject(second, 1000), WAIT_OBJECT_0);
  EXPECT_FALSE(signalled(0));
  WSACloseEvent(second);
}

} // namespace
