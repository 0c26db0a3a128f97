// Serial ports on a pty, through the device table and the loop.
#include <windows.h>

#include <koinput/koserial.h>
#include <koinput/kopoll.h>
#include <koplatform.h>

#include "common/windows/async_slot.hpp"
#include "io/loop_ticker.hpp"
#include "platform/linux/comm.hpp"
#include "support/packet_node.hpp"
#include "support/reports.hpp"
#include "support/serial_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kotest::SerialFixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<std::string> reads;
std::vector<int> writes;

int on_read(int, const void *buffer, int count) {
  reads.emplace_back(static_cast<const char *>(buffer), static_cast<size_t>(count));
  return 0;
}
int on_write(int, int transferred) {
  writes.push_back(transferred);
  return 0;
}
int on_close(int) { return 0; }

class Koserial : public ::testing::Test {
protected:
  void SetUp() override {
    reads.clear();
    writes.clear();
    termios line = port.line();
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cflag |= CSTOPB | PARODD | CRTSCTS;
    line.c_iflag |= IXON | ICRNL;
    line.c_lflag |= ECHO | ICANON;
    line.c_cc[VSTART] = 0x01;
    port.set_line(line);
    original = port.line();
  }

  SerialFixture port{"ttyS7"};
  termios original{};
  kotest::LoopTicker loop;
};

TEST_F(Koserial, PortAt115200WorksThroughTheLoopAndGetsItsLineBackAtClose) {
  const int device = koserial_open("ttyS7", 115200);
  ASSERT_GE(device, 0);
  const termios open_line = port.line();
  EXPECT_EQ(cfgetospeed(&open_line), B115200);
  EXPECT_EQ(open_line.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(open_line.c_cflag & CRTSCTS, 0u) << "a port opens without the tty's flow control";
  EXPECT_EQ(open_line.c_iflag & (IXON | IXOFF), 0u) << "a port opens without the tty's flow control";

  ASSERT_EQ(koserial_set_read_size(device, 5), 0);
  ASSERT_EQ(koserial_register(device, 1, on_read, on_write, on_close, kopoll_register_handle), 0);
  port.send("hel");
  loop.run([] { return false; }, 30);
  EXPECT_TRUE(reads.empty()) << "a read waits for all five bytes";
  port.send(std::string("lo\n\0world", 9));
  loop.run([] { return reads.size() >= 2; });
  port.send("!!!");
  loop.run([] { return reads.size() >= 3; });
  EXPECT_EQ(reads, (std::vector<std::string>{"hello", std::string("\n\0wor", 5), "ld!!!"}));

  EXPECT_EQ(koserial_write(device, "ping\n", 5), 5);
  EXPECT_EQ(port.receive(5), "ping\n") << "no echo, no translation";
  loop.run([] { return !writes.empty(); });
  EXPECT_EQ(writes, std::vector<int>{5});

  CaptureStderr();
  EXPECT_EQ(koserial_close(device), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  const termios closed_line = port.line();
  EXPECT_EQ(std::memcmp(&closed_line, &original, sizeof original), 0);
  EXPECT_EQ(cfgetospeed(&closed_line), B9600);
  EXPECT_EQ(closed_line.c_lflag, original.c_lflag);
  EXPECT_EQ(closed_line.c_cflag, original.c_cflag);
}

// A port whose DCB asks for no flow control has none, whatever the tty had:
// every byte value crosses the line both ways, XON and XOFF included, and an
// XOFF from the device is data that stops nothing.
TEST_F(Koserial, EveryByteCrossesTheLineAndAnXoffFromTheDeviceStopsNothing) {
  const int device = koserial_open("ttyS7", 115200);
  ASSERT_GE(device, 0);
  port.send("\x13");
  char xoff = 0;
  CaptureStderr();
  EXPECT_EQ(koserial_read_timeout(device, &xoff, 1, 500), 1);
  EXPECT_EQ(xoff, '\x13');
  EXPECT_EQ(koserial_write_timeout(device, "after", 5, 300), 5);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(port.receive(5), "after");

  std::string every;
  for (int value = 0; value < 256; ++value) {
    every.push_back(static_cast<char>(value));
  }
  const std::string twice = every + every;
  ASSERT_EQ(koserial_set_read_size(device, static_cast<unsigned int>(twice.size())), 0);
  ASSERT_EQ(koserial_register(device, 1, on_read, on_write, on_close, kopoll_register_handle), 0);
  port.send(twice);
  loop.run([] { return !reads.empty(); });
  EXPECT_EQ(reads, std::vector<std::string>{twice});
  EXPECT_EQ(koserial_write(device, twice.data(), static_cast<unsigned int>(twice.size())),
            static_cast<int>(twice.size()));
  EXPECT_EQ(port.receive(twice.size()), twice);
  EXPECT_EQ(koserial_close(device), 0);
}

// A line that hangs up while a read holds part of what it asked for hands
// that part over; the device's end then comes once, and the loop goes back
// to sleeping on its other handles.
TEST_F(Koserial, AHangUpDeliversThePartOfTheReadThatCameThenReportsTheEndOnce) {
  const int device = koserial_open("ttyS7", 115200);
  ASSERT_GE(device, 0);
  ASSERT_EQ(koserial_set_read_size(device, 16), 0);
  ASSERT_EQ(koserial_register(device, 1, on_read, on_write, on_close, kopoll_register_handle), 0);
  port.send("1234567");
  loop.run([] { return false; }, 30); // the pending read takes the seven bytes and waits for more
  ASSERT_TRUE(reads.empty());

  CaptureStderr();
  port.hang_up();
  loop.run([] { return !reads.empty(); });
  int passes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {
    kopoll();
    ++passes;
  }
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(reads, std::vector<std::string>{"1234567"});
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("The device is not connected."), std::string::npos) << err;
  EXPECT_LE(passes, 40) << "only the 5 ms ticker wakes the loop";
  CaptureStderr();
  koserial_close(device);
  GetCapturedStderr();
}

// A port at a rate that termios has no code for, or at B0, gets that rate and
// every other setting back at close.
TEST_F(Koserial, APortAtARateWithoutACodeOrAtB0GetsItsLineBackAtClose) {
  for (const DWORD rate : {DWORD{250000}, DWORD{0}}) {
    SCOPED_TRACE(rate);
    termios line = original;
    if (rate == 0) {
      cfsetospeed(&line, B0);
      port.set_line(line);
    } else {
      port.set_line(line);
      ASSERT_TRUE(koplatform::set_line_rate(port.master(), rate));
    }
    const termios before = port.line();
    CaptureStderr();
    const int device = koserial_open("ttyS7", 115200);
    const std::string err = GetCapturedStderr();
    ASSERT_GE(device, 0) << err;
    EXPECT_EQ(koplatform::line_rate(port.master()), 115200u);
    CaptureStderr();
    EXPECT_EQ(koserial_close(device), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    const termios after = port.line();
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    EXPECT_EQ(koplatform::line_rate(port.master()), rate);
  }
}

TEST_F(Koserial, ReadsAndWritesWithATimeout) {
  const int device = koserial_open("ttyS7", 57600);
  ASSERT_GE(device, 0);
  EXPECT_EQ(koserial_write_timeout(device, "abc", 3, 500), 3);
  EXPECT_EQ(port.receive(3), "abc");

  port.send("xy");
  char buffer[4];
  CaptureStderr();
  EXPECT_EQ(koserial_read_timeout(device, buffer, 4, 50), 2);
  EXPECT_EQ(message_of(GetCapturedStderr()), "async_read_timeout: ReadFile failed: timeout expired.\n");
  EXPECT_EQ(std::string(buffer, 2), "xy");
  port.send("full");
  EXPECT_EQ(koserial_read_timeout(device, buffer, 4, 1000), 4);
  EXPECT_EQ(std::string(buffer, 4), "full");
  EXPECT_EQ(koserial_close(device), 0);
}

// The refusals themselves are in koserial_refusal_test.cpp; here, that they
// leave an existing port's line as it was.
TEST_F(Koserial, RefusedNamesAndFreeIdsLeaveThePortsLineAsItWas) {
  CaptureStderr();
  EXPECT_EQ(koserial_open("../ttyS7", 115200), -1);
  EXPECT_EQ(koserial_open("/dev/ttyS7", 115200), -1);
  EXPECT_EQ(koserial_close(3), -1);
  EXPECT_NE(GetCapturedStderr(), "");
  const termios line = port.line();
  EXPECT_EQ(std::memcmp(&line, &original, sizeof original), 0);
}

TEST_F(Koserial, ANodeThatIsNoSerialPortIsReportedAndClosed) {
  kotest::PacketNode node("dev/notatty");
  platform_set_device_root(node.root().c_str());
  CaptureStderr();
  EXPECT_EQ(koserial_open("notatty", 115200), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "set_serial_params: GetCommTimeouts failed with error: Incorrect function.\n");
  EXPECT_EQ(async_slot(0)->handle, INVALID_HANDLE_VALUE) << "the half-open device is closed";
  platform_set_device_root(port.root().c_str());
}

TEST_F(Koserial, APortLeftOpenIsClosedAfterMain) {
  EXPECT_EXIT(
      {
        koserial_open("ttyS7", 115200);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // The finaliser closed the device: the line discipline is the port's own
  // again, while the settings stay as the open made them (only koserial_close
  // puts those back).
  const termios line = port.line();
  EXPECT_EQ(line.c_lflag, original.c_lflag);
  EXPECT_EQ(line.c_iflag, original.c_iflag);
  EXPECT_EQ(line.c_oflag, original.c_oflag);
  EXPECT_EQ(cfgetospeed(&line), B115200);
}

} // namespace
