// The overlapped device table, on socket nodes that play HID-like devices;
// its refusals on plain files are in async_table_test.cpp.
#include <windows.h>

#include <koinput/async.h>
#include <koinput/kopoll.h>

#include "common/windows/async_slot.hpp"
#include "io/loop_ticker.hpp"
#include "support/packet_node.hpp"
#include "support/reports.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <vector>

namespace {

using kotest::LoopTicker;
using kotest::PacketNode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included. The
// number is good only for comparing one call with another.
int open_fd_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) {
    ++count;
  }
  closedir(dir);
  return count;
}

// The search resumes after the end of each match, so overlaps are not counted: "aa" occurs once in
// "aaa". The part must not be empty, or the position would never advance.
int count_of(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// This clock stands still while the thread sleeps, which is what tells a waiting loop from a
// spinning one.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A nonzero result makes kopoll return to its caller; the other callbacks here return 0 and let it
// go on.
int quit_loop(int) { return 1; }
int ignore_close(int) { return 0; }

// What the owner's callbacks saw.
struct Seen {
  std::vector<std::string> reads;
  std::vector<int> writes;
  int closes = 0;
};
// Global because the callbacks are plain functions that receive only an int. It outlives each
// fixture object, so SetUp has to empty it.
Seen seen;

int on_read(int user, const void *buffer, int count) {
  EXPECT_EQ(user, 42);
  // The count sets the length, since a report may contain zero bytes and has no terminator.
  seen.reads.emplace_back(static_cast<const char *>(buffer), static_cast<size_t>(count));
  return 0;
}
int on_write(int user, int transferred) {
  EXPECT_EQ(user, 42);
  seen.writes.push_back(transferred);
  return 0;
}
int on_close(int) {
  ++seen.closes;
  return 0;
}

class AsyncDevice : public ::testing::Test {
protected:
  void SetUp() override {
    seen = Seen{};
    device = async_open_path(node.path().c_str(), 1);
    ASSERT_GE(device, 0);
    node.accept_peer();
  }
  void TearDown() override {
    // A test may have closed the device itself, and async_close reports an error for a free slot,
    // so the handle is checked first.
    if (device >= 0 && async_slot(device)->handle != INVALID_HANDLE_VALUE) {
      async_close(device);
    }
  }
  // The size has to be set before registering, because async_register starts the first read at
  // once and needs the buffer for it.
  void open_registered(unsigned int read_size) {
    ASSERT_EQ(async_set_read_size(device, read_size), 0);
    ASSERT_EQ(async_register(device, 42, on_read, on_write, on_close, kopoll_register_handle), 0);
  }

  PacketNode node;
  int device = -1;
  LoopTicker loop;
};

TEST_F(AsyncDevice, StandingReadDeliversEveryReportThroughTheLoop) {
  open_registered(16);
  for (const char *report : {"one", "two", "three"}) {
    node.send(report);
  }
  loop.run([] { return seen.reads.size() == 3; });
  EXPECT_EQ(seen.reads, (std::vector<std::string>{"one", "two", "three"}));
  CaptureStderr();
  EXPECT_EQ(async_close(device), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  // A close asked for by the owner does not come back to it as a close callback.
  EXPECT_EQ(seen.closes, 0);
}

TEST_F(AsyncDevice, LeadingReportIdZeroIsRemovedForHidDevicesOnly) {
  struct Case {
    unsigned short vendor_id;
    std::string report;
    std::string delivered;
  };
  // A nonzero vendor id marks the slot as a HID device. There "\0abc" arrives as the three bytes
  // "abc", while a leading 1 is a real report id and stays. With vendor id 0 all four bytes are
  // delivered. The explicit length 4 keeps the leading zero in the string, and the literal is
  // split after \x01 because the hex escape would otherwise take in "abc" as further digits.
  const Case cases[] = {
      {0x28de, std::string("\0abc", 4), "abc"},
      {0x28de, "\x01" "abc", "\x01" "abc"},
      {0, std::string("\0abc", 4), std::string("\0abc", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vendor_id);
    // The socket node supplies no HID details, so the test writes the vendor id straight into the
    // slot.
    async_slot(device)->hid_info.vendor_id = c.vendor_id;
    node.send(c.report);
    char buffer[4];
    const int got = async_read_timeout(device, buffer, 4, 1000);
    ASSERT_GE(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), c.delivered);
  }
  // The standing read applies the same rule.
  async_slot(device)->hid_info.vendor_id = 0x28de;
  open_registered(4);
  node.send(std::string("\0xyz", 4));
  loop.run([] { return !seen.reads.empty(); });
  EXPECT_EQ(seen.reads, (std::vector<std::string>{"xyz"}));
}

TEST_F(AsyncDevice, ReadTimeoutWithNothingReceivedReturnsZero) {
  char buffer[8];
  CaptureStderr();
  EXPECT_EQ(async_read_timeout(device, buffer, sizeof buffer, 30), 0);
  EXPECT_EQ(message_of(GetCapturedStderr()), "async_read_timeout: ReadFile failed: timeout expired.\n");
  // The cancelled read took nothing away.
  node.send("12345678");
  EXPECT_EQ(async_read_timeout(device, buffer, sizeof buffer, 1000), 8);
}

TEST_F(AsyncDevice, AReadDoneAtOnceGivesTheBytesThatCameNotTheBufferSize) {
  // Sent before the read starts, so that the read completes at once.
  node.send("abc");
  char buffer[16];
  EXPECT_EQ(async_read_timeout(device, buffer, sizeof buffer, 1000), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // A HID report without a report id: the leading 0 goes, the count with it.
  async_slot(device)->hid_info.vendor_id = 0x28de;
  node.send(std::string("\0xy", 3));
  EXPECT_EQ(async_read_timeout(device, buffer, sizeof buffer, 1000), 2);
  EXPECT_EQ(std::string(buffer, 2), "xy");
}

TEST_F(AsyncDevice, WritesArePaddedToTheWriteSize) {
  // The write size is a minimum, not a limit: 2 bytes are filled up with zeros to 8 and the result
  // counts the padding, while 10 bytes go out unchanged.
  async_slot(device)->write_size = 8;
  EXPECT_EQ(async_write(device, "ab", 2), 8);
  EXPECT_EQ(node.receive(), std::string("ab\0\0\0\0\0\0", 8));
  EXPECT_EQ(async_write(device, "0123456789", 10), 10);
  EXPECT_EQ(node.receive(), "0123456789");
  EXPECT_EQ(async_write_timeout(device, "cd", 2, 1000), 8);
  EXPECT_EQ(node.receive(), std::string("cd\0\0\0\0\0\0", 8));
}

TEST_F(AsyncDevice, AThirdQueuedWriteIsRefusedAndTheQueueDrainsInOrder) {
  open_registered(16);
  const std::string report(2048, 'q');
  int at_once = 0;
  // A positive result means the packet went out at once. Nobody is receiving, so the socket fills
  // up until one write returns 0; that one is pending and is not counted in at_once.
  while (async_write(device, report.data(), static_cast<unsigned int>(report.size())) > 0) {
    ASSERT_LT(++at_once, 100000);
  }
  const std::string waiting(2048, 'z');
  // Takes the second and last place in the queue, behind the pending write.
  EXPECT_EQ(async_write(device, waiting.data(), static_cast<unsigned int>(waiting.size())), 0);
  CaptureStderr();
  EXPECT_EQ(async_write(device, "x", 1), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()),
            "queue_write: no space left in write queue for device (" + node.path() + ")\n");

  std::vector<std::string> received;
  loop.run(
      [&] {
        for (std::string packet = node.receive(0); packet != "<none>"; packet = node.receive(0)) {
          received.push_back(packet);
        }
        return received.size() == static_cast<size_t>(at_once) + 2;
      },
      5000);
  ASSERT_EQ(received.size(), static_cast<size_t>(at_once) + 2);
  // With 3 writes done at once there are 5 packets: index 3 is the one that went pending in the
  // loop above, index 4 the one queued behind it.
  EXPECT_EQ(received[received.size() - 2], report);
  EXPECT_EQ(received.back(), waiting);
  EXPECT_FALSE(seen.writes.empty());
  EXPECT_EQ(seen.writes.front(), 2048);
  EXPECT_EQ(async_slot(device)->write_queue_count, 0u);
}

TEST_F(AsyncDevice, AWriteThatFailsInFlightDropsItAndTheOneWaitingFailsToo) {
  open_registered(16);
  const std::string report(2048, 'q');
  for (int at_once = 0; async_write(device, report.data(), static_cast<unsigned int>(report.size())) > 0;) {
    ASSERT_LT(++at_once, 100000);
  }
  EXPECT_EQ(async_write(device, report.data(), static_cast<unsigned int>(report.size())), 0);
  // One write is in flight and one is waiting; both must be gone after the failure, or the queue
  // would stay blocked.
  ASSERT_EQ(async_slot(device)->write_queue_count, 2u);
  node.unplug();
  CaptureStderr();
  loop.run([] { return !seen.writes.empty(); });
  const std::string reports = GetCapturedStderr();
  // One call for the whole round: the failure of the one in flight.
  EXPECT_EQ(seen.writes, std::vector<int>{-1});
  EXPECT_EQ(async_slot(device)->write_queue_count, 0u);
  // The two messages come from different steps: the write in flight fails when its result is
  // fetched, the waiting one when it is started.
  EXPECT_NE(reports.find(" write_callback: GetOverlappedResult failed with error"), std::string::npos) << reports;
  EXPECT_NE(reports.find(" write_internal: WriteFile failed with error"), std::string::npos) << reports;
}

TEST_F(AsyncDevice, WriteTimeoutThatExpiresReturnsWhatWentOut) {
  const std::string report(2048, 'w');
  CaptureStderr();
  int written = 0;
  // Packets leave whole until the socket is full. The first write that finds no room waits its 30
  // ms and ends the loop with its own result in written.
  for (int round = 0; (written = async_write_timeout(device, report.data(), 2048, 30)) == 2048;) {
    ASSERT_LT(++round, 100000);
  }
  EXPECT_EQ(written, 0) << "a packet goes out whole or not at all";
  EXPECT_EQ(message_of(GetCapturedStderr()), "async_write_timeout: WriteFile failed: timeout expired.\n");
}

TEST_F(AsyncDevice, CloseCancelsTheOutstandingReadAndLeavesTheLoop) {
  open_registered(16);
  CaptureStderr();
  EXPECT_EQ(async_close(device), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The slot stays readable after the close, so its fields can be checked for the state of a free
  // one.
  const AsyncSlot &slot = *async_slot(device);
  EXPECT_EQ(slot.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(slot.read_overlapped.hEvent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(slot.path, nullptr);
  EXPECT_EQ(slot.read_buffer, nullptr);
  // The loop holds only the ticker.
  EXPECT_EQ(kotest::loop_room(), KOPOLL_SLOTS - 1);
}

// Refused for want of a read size, then registered with one: the device was
// left as it was, and its reports reach the reader.
TEST_F(AsyncDevice, AReaderRefusedAtRegistrationMayRegisterOnceTheReadSizeIsSet) {
  const int room = kotest::loop_room();
  CaptureStderr();
  EXPECT_EQ(async_register(device, 42, on_read, on_write, on_close, kopoll_register_handle), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "start_overlapped_read: the read buffer is NULL\n");
  EXPECT_EQ(kotest::loop_room(), room);
  open_registered(16);
  node.send("report");
  loop.run([] { return !seen.reads.empty(); });
  EXPECT_EQ(seen.reads, std::vector<std::string>{"report"});
}

// The node is gone before registration, so the first read fails inside async_register and the
// caller gets -1. When a read is already standing, the failure arrives through the loop instead.
TEST_F(AsyncDevice, AReaderOfADeviceGoneBeforeItsFirstReadIsRefused) {
  ASSERT_EQ(async_set_read_size(device, 16), 0);
  node.unplug();
  const int room = kotest::loop_room();
  CaptureStderr();
  EXPECT_EQ(async_register(device, 42, on_read, on_write, on_close, kopoll_register_handle), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()),
            "start_overlapped_read: ReadFile failed with error: The device is not connected.\n");
  // The events registered before the read failed must have been taken out of the loop again.
  EXPECT_EQ(kotest::loop_room(), room);
  CaptureStderr();
  EXPECT_EQ(async_close(device), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(AsyncDevice, AWriterWithoutAReadSizeHearsOfItsWritesThroughTheLoop) {
  ASSERT_EQ(async_register(device, 42, nullptr, on_write, on_close, kopoll_register_handle), 0);
  // Even a write that completes at once, as the result 1 shows, is announced to on_write later,
  // from the loop.
  EXPECT_EQ(async_write(device, "w", 1), 1);
  loop.run([] { return !seen.writes.empty(); });
  EXPECT_EQ(seen.writes, std::vector<int>{1});
  EXPECT_EQ(node.receive(), "w");
}

TEST_F(AsyncDevice, AReportWaitingAtRegistrationReachesTheNewCallbacksFirst) {
  // The registration's first read completes at once; the loop delivers it.
  node.send("early");
  open_registered(16);
  node.send("late");
  loop.run([] { return seen.reads.size() == 2; });
  EXPECT_EQ(seen.reads, (std::vector<std::string>{"early", "late"}));
}

// A device whose next report is always there already: each delivery sends
// the next one, up to `last`.
const PacketNode *streaming = nullptr;
constexpr size_t last = 200;
int read_and_send_next(int user, const void *buffer, int count) {
  // on_read has stored the report by the time the size is looked at: after "0" the size is 1, so
  // "1" goes out next. The texts therefore run from "0" to "199" and show the order.
  on_read(user, buffer, count);
  if (seen.reads.size() < last) {
    streaming->send(std::to_string(seen.reads.size()));
  }
  return 0;
}

TEST_F(AsyncDevice, ReportsThatAreAlwaysReadyLeaveTheLoopItsTurnAndKeepTheirOrder) {
  ASSERT_EQ(async_set_read_size(device, 16), 0);
  ASSERT_EQ(async_register(device, 42, read_and_send_next, on_write, on_close, kopoll_register_handle), 0);
  // Always signalled: each kopoll returns after the pass that served it.
  HANDLE turn = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_EQ(kopoll_register_handle(turn, 0, quit_loop, nullptr, ignore_close), 0);
  streaming = &node;
  node.send("0");
  size_t most_per_pass = 0;
  // The limit of 2000 passes ends the test if a report gets lost and nothing triggers the next
  // one.
  for (int pass = 0; seen.reads.size() < last && pass < 10 * static_cast<int>(last); ++pass) {
    const size_t before = seen.reads.size();
    kopoll();
    most_per_pass = std::max(most_per_pass, seen.reads.size() - before);
  }
  // Removed before it is closed, so that the loop never holds a closed handle.
  kopoll_remove_handle(turn);
  CloseHandle(turn);
  // One report per pass, although the next is already there: otherwise a busy device could keep
  // kopoll from serving the other handles.
  EXPECT_EQ(most_per_pass, 1u);
  ASSERT_EQ(seen.reads.size(), last);
  for (size_t i = 0; i < last; ++i) {
    EXPECT_EQ(seen.reads[i], std::to_string(i));
  }
}

// The device is registered with user value 0, so the callback learns which device to close from
// here.
int closing_device = -1;
int close_on_read(int, const void *, int) { return async_close(closing_device); }

TEST_F(AsyncDevice, AReaderMayCloseItsDeviceFromTheReadCallback) {
  ASSERT_EQ(async_set_read_size(device, 8), 0);
  closing_device = device;
  ASSERT_EQ(async_register(device, 0, close_on_read, nullptr, on_close, kopoll_register_handle), 0);
  node.send("bye");
  // Already waiting when the callback closes the device. The code that called the callback must
  // not start another read on the closed slot; the empty capture below shows that none was tried
  // and failed.
  node.send("unread");
  CaptureStderr();
  loop.run([this] { return async_slot(device)->handle == INVALID_HANDLE_VALUE; });
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(async_slot(device)->handle, INVALID_HANDLE_VALUE);
}

TEST_F(AsyncDevice, ReadSizesThatWouldBreakTheStandingReadAreRefused) {
  // Setting 8 first leaves a buffer in place, so the refusal is about the size 0 and not about a
  // missing buffer.
  ASSERT_EQ(async_set_read_size(device, 8), 0);
  ASSERT_EQ(async_set_read_size(device, 0), 0);
  CaptureStderr();
  EXPECT_EQ(async_register(device, 42, on_read, on_write, on_close, kopoll_register_handle), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "start_overlapped_read: the read size is 0\n");

  open_registered(4);
  CaptureStderr();
  // Growing from 8 to 64 would need a larger buffer while the outstanding read still refers to the
  // present one.
  EXPECT_EQ(async_set_read_size(device, 64), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "async_set_read_size: a read is outstanding\n");
  // The capacity is still the 8 of the first call: the later sizes 0 and 4 did not shrink it.
  EXPECT_EQ(async_slot(device)->read_capacity, 8u);
  node.send("abcd");
  loop.run([] { return !seen.reads.empty(); });
  EXPECT_EQ(seen.reads, std::vector<std::string>{"abcd"});
}

TEST_F(AsyncDevice, UnplugDuringAStandingReadIsReportedOnceAndTheLoopSleeps) {
  open_registered(16);
  node.unplug();
  CaptureStderr();
  const double cpu_before = thread_cpu_ms();
  // The condition never holds, so the loop runs its full 200 ms. A failed read that kept its event
  // signalled would spin and use up most of that as CPU time; the limit is 50 ms.
  loop.run([] { return false; }, 200);
  const double cpu_used = thread_cpu_ms() - cpu_before;
  const std::string reports = GetCapturedStderr();
  EXPECT_EQ(count_of(reports, "\n"), 1) << reports;
  EXPECT_NE(reports.find("read_callback: GetOverlappedResult failed with error: The device is not connected."),
            std::string::npos)
      << reports;
  EXPECT_LT(cpu_used, 50.0);
  EXPECT_TRUE(seen.reads.empty());
  CaptureStderr();
  EXPECT_EQ(async_close(device), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(AsyncDevice, LastReportThenUnplugDeliversItAndReportsTheFailedRead) {
  open_registered(16);
  node.send("last");
  node.unplug();
  CaptureStderr();
  loop.run([] { return false; }, 100);
  const std::string reports = GetCapturedStderr();
  EXPECT_EQ(seen.reads, std::vector<std::string>{"last"});
  EXPECT_EQ(count_of(reports, "\n"), 1) << reports;
  // The read that carried "last" succeeded, so the failure shows up when the next read is started,
  // not in read_callback.
  EXPECT_NE(reports.find("start_overlapped_read: ReadFile failed with error: The device is not connected."),
            std::string::npos)
      << reports;
}

TEST(AsyncTable, AllSlotsInUseRefuseQuietlyWithoutLeakingAHandle) {
  char pattern[] = "/tmp/koinput-table-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::vector<std::string> paths;
  // Makes one path more than there are slots. Each device needs its own file, because a path that
  // is already open is refused.
  for (int i = 0; i <= ASYNC_MAX_DEVICES; ++i) {
    paths.push_back(dir + "/" + std::to_string(i));
    std::ofstream(paths.back()) << i;
  }
  for (int i = 0; i < ASYNC_MAX_DEVICES; ++i) {
    // Ids are expected to count up from 0, which holds only if earlier tests have closed their
    // devices.
    ASSERT_EQ(async_open_path(paths[static_cast<size_t>(i)].c_str(), 1), i);
  }
  const int fds_before = open_fd_count();
  CaptureStderr();
  // The full table is refused without a message even though reporting is on, and a file opened on
  // the way must be closed again.
  EXPECT_EQ(async_open_path(paths.back().c_str(), 1), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(open_fd_count(), fds_before);

  // The lowest free slot is taken first.
  ASSERT_EQ(async_close(7), 0);
  EXPECT_EQ(async_open_path(paths.back().c_str(), 1), 7);
  for (int i = 0; i < ASYNC_MAX_DEVICES; ++i) {
    EXPECT_EQ(async_close(i), 0);
  }
  std::filesystem::remove_all(dir);
}

} // namespace
