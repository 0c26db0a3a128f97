// Serial settings and time-outs of the Win32 layer, on a pty.
#include <windows.h>

#include "overlapped_file.hpp"
#include "platform/linux/comm.hpp"
#include "support/packet_node.hpp"
#include "support/serial_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using kotest::SerialFixture;

void expect_same_line(const termios &expected, const termios &actual) {
  EXPECT_EQ(expected.c_iflag, actual.c_iflag);
  EXPECT_EQ(expected.c_oflag, actual.c_oflag);
  EXPECT_EQ(expected.c_cflag, actual.c_cflag);
  EXPECT_EQ(expected.c_lflag, actual.c_lflag);
  EXPECT_EQ(cfgetispeed(&expected), cfgetispeed(&actual));
  EXPECT_EQ(cfgetospeed(&expected), cfgetospeed(&actual));
  EXPECT_EQ(std::memcmp(expected.c_cc, actual.c_cc, sizeof expected.c_cc), 0);
}

class SerialPort : public kotest::WithOverlappedFile {
protected:
  void SetUp() override {
    // A line far from the defaults: every bit here must survive.
    termios line = port.line();
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cflag |= CSTOPB | PARODD | CRTSCTS | HUPCL;
    line.c_iflag |= IXON | INPCK | ICRNL | IGNPAR;
    line.c_iflag &= ~IXOFF;
    line.c_lflag |= ECHO | ICANON | ECHOE;
    line.c_oflag |= OPOST | ONLCR;
    line.c_cc[VSTART] = 0x01;
    line.c_cc[VEOF] = 0x02;
    port.set_line(line);
    original = port.line();
    open("\\\\.\\ttyS7", 0);
  }

  SerialFixture port;
  termios original{};
};

TEST_F(SerialPort, LineIsRawWhileOpenAndSettingsComeBackExactly) {
  const termios open_line = port.line();
  EXPECT_EQ(open_line.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(open_line.c_oflag & OPOST, 0u);
  EXPECT_EQ(open_line.c_iflag & ICRNL, 0u);

  DCB saved{};
  ASSERT_TRUE(GetCommState(file, &saved));
  EXPECT_EQ(saved.BaudRate, 9600u);
  EXPECT_EQ(saved.StopBits, TWOSTOPBITS);
  EXPECT_EQ(saved.Parity, NOPARITY);
  EXPECT_TRUE(saved.fOutxCtsFlow);
  EXPECT_TRUE(saved.fOutX);
  EXPECT_FALSE(saved.fInX);
  EXPECT_TRUE(saved.fParity);
  EXPECT_EQ(saved.XonChar, 0x01);

  DCB changed = saved;
  changed.BaudRate = 115200;
  changed.ByteSize = 8;
  changed.Parity = NOPARITY;
  changed.StopBits = ONESTOPBIT;
  changed.fOutxCtsFlow = 0;
  changed.fRtsControl = RTS_CONTROL_ENABLE;
  changed.fOutX = 0;
  changed.fInX = 1;
  changed.XoffChar = 0x05;
  ASSERT_TRUE(SetCommState(file, &changed));
  const termios changed_line = port.line();
  EXPECT_EQ(cfgetospeed(&changed_line), B115200);
  EXPECT_EQ(cfgetispeed(&changed_line), B115200);
  EXPECT_EQ(changed_line.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(changed_line.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXOFF));
  EXPECT_EQ(changed_line.c_cc[VSTOP], 0x05);
  // What no DCB member describes stays put.
  EXPECT_EQ(changed_line.c_cflag & (PARODD | HUPCL), open_line.c_cflag & (PARODD | HUPCL));
  EXPECT_EQ(changed_line.c_lflag, open_line.c_lflag);
  EXPECT_EQ(changed_line.c_cc[VEOF], 0x02);

  ASSERT_TRUE(SetCommState(file, &saved));
  expect_same_line(open_line, port.line());
  ASSERT_TRUE(CloseHandle(file));
  file = INVALID_HANDLE_VALUE;
  expect_same_line(original, port.line());
}

TEST_F(SerialPort, DcbsThatNoLineCanCarryAreRefusedAndChangeNothing) {
  DCB good{};
  ASSERT_TRUE(GetCommState(file, &good));
  const termios before = port.line();
  struct Case {
    const char *what;
    void (*spoil)(DCB &);
  };
  const Case cases[] = {
      {"9 data bits", [](DCB &d) { d.ByteSize = 9; }},
      {"4 data bits", [](DCB &d) { d.ByteSize = 4; }},
      {"parity 5", [](DCB &d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB &d) { d.StopBits = 3; }},
  };
  for (const Case &c : cases) {
    DCB bad = good;
    c.spoil(bad);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetCommState(file, &bad)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  expect_same_line(before, port.line());
  EXPECT_FALSE(SetCommState(file, nullptr));
}

// A port may be at a rate that termios has no code for, or at B0 (hung up):
// whatever GetCommState reads, SetCommState takes and puts back exactly.
TEST_F(SerialPort, RatesOutsideTheCodesAndB0ComeBackExactly) {
  struct Case {
    const char *what;
    DWORD rate;
  };
  const Case cases[] = {{"250000 by number", 250000}, {"12345 by number", 12345}, {"B0", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    termios line = original;
    if (c.rate == 0) {
      cfsetospeed(&line, B0);
      port.set_line(line);
    } else {
      port.set_line(line);
      ASSERT_TRUE(koplatform::set_line_rate(port.master(), c.rate));
    }
    const termios before = port.line();
    const DWORD rate_before = koplatform::line_rate(port.master());
    ASSERT_EQ(rate_before, c.rate);

    DCB saved{};
    ASSERT_TRUE(GetCommState(file, &saved));
    EXPECT_EQ(saved.BaudRate, c.rate);
    DCB changed = saved;
    changed.BaudRate = 115200;
    ASSERT_TRUE(SetCommState(file, &changed));
    EXPECT_EQ(koplatform::line_rate(port.master()), 115200u);
    ASSERT_TRUE(SetCommState(file, &saved)) << GetLastError();
    expect_same_line(before, port.line());
    EXPECT_EQ(koplatform::line_rate(port.master()), rate_before);
    DCB again{};
    ASSERT_TRUE(GetCommState(file, &again));
    EXPECT_EQ(again.BaudRate, c.rate);
  }
}

TEST_F(SerialPort, AllZeroTimeoutsMakeAReadWaitForEveryByte) {
  COMMTIMEOUTS none{};
  ASSERT_TRUE(SetCommTimeouts(file, &none));
  start_pending_read(8);
  port.send("abc");
  EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
  port.send("defghXYZ");
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(std::string(buffer, bytes), "abcdefgh");

  // A cancelled read hands over what it had gathered.
  start_pending_read(8);
  EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
  ASSERT_TRUE(CancelIoEx(file, &overlapped));
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(std::string(buffer, bytes), "XYZ");
}

TEST_F(SerialPort, ReturnAtOnceTimeoutsGiveWhatIsThere) {
  COMMTIMEOUTS at_once{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(file, &at_once));
  DWORD bytes = 99;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(bytes, 0u);
  port.send("hi");
  std::string got;
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
    got.append(buffer, bytes);
    Sleep(5);
  }
  EXPECT_EQ(got, "hi");
  COMMTIMEOUTS read_back{};
  ASSERT_TRUE(GetCommTimeouts(file, &read_back));
  EXPECT_EQ(read_back.ReadIntervalTimeout, MAXDWORD);
}

TEST_F(SerialPort, ReadTimeoutsEndAReadWithTheBytesThatCame) {
  struct Case {
    const char *what;
    COMMTIMEOUTS timeouts;
    DWORD count;
    int quiet_ms;     // a first stretch in which the read must not end
    std::string sent; // after that stretch
    long at_least_ms;
    long at_most_ms;
  };
  const Case cases[] = {
      {"total constant", {0, 0, 60, 0, 0}, 8, 0, "ab", 50, 1000},
      {"total per byte", {0, 15, 0, 0, 0}, 4, 0, "a", 50, 1000},
      {"gap after the first byte", {30, 0, 0, 0, 0}, 8, 80, "abc", 20, 1000},
      {"first bytes, none came", {MAXDWORD, MAXDWORD, 60, 0, 0}, 8, 0, "", 50, 1000},
      {"first bytes", {MAXDWORD, MAXDWORD, 5000, 0, 0}, 8, 20, "xy", 0, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    COMMTIMEOUTS timeouts = c.timeouts;
    ASSERT_TRUE(SetCommTimeouts(file, &timeouts));
    const auto start = std::chrono::steady_clock::now();
    start_pending_read(c.count);
    if (c.quiet_ms > 0) {
      EXPECT_EQ(WaitForSingleObject(event, static_cast<DWORD>(c.quiet_ms)), WAIT_TIMEOUT);
    }
    if (!c.sent.empty()) {
      port.send(c.sent);
    }
    ASSERT_EQ(WaitForSingleObject(event, 3000), WAIT_OBJECT_0);
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    DWORD bytes = 99;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(std::string(buffer, bytes), c.sent);
    EXPECT_GE(elapsed, c.at_least_ms + c.quiet_ms);
    EXPECT_LE(elapsed, c.at_most_ms + c.quiet_ms);
  }
}

TEST_F(SerialPort, WriteTimeoutEndsAWriteThatTheLineCannotTake) {
  COMMTIMEOUTS timeouts{0, 0, 0, 0, 50};
  ASSERT_TRUE(SetCommTimeouts(file, &timeouts));
  // Nobody reads the other end: the line fills up long before this is written.
  const std::string flood(1 << 20, 'f');
  DWORD bytes = 0;
  if (!WriteFile(file, flood.data(), static_cast<DWORD>(flood.size()), nullptr, &overlapped)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(WaitForSingleObject(event, 3000), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, flood.size());
}

TEST_F(SerialPort, HangUpCompletesThePendingReadWithADeviceError) {
  start_pending_read(4);
  port.hang_up();
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, nullptr, FALSE));
  EXPECT_TRUE(GetLastError() == ERROR_GEN_FAILURE || GetLastError() == ERROR_DEVICE_NOT_CONNECTED) << GetLastError();
}

// Data bits and parity do not survive on a pty (it forces 8 bits, no
// parity), so their mapping is checked apart from any terminal.
TEST(DcbMapping, LineSettingsOfARealPortRoundTrip) {
  termios base{};
  base.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&base, B9600);
  cfsetospeed(&base, B9600);
  for (BYTE size = 5; size <= 8; ++size) {
    for (BYTE parity = NOPARITY; parity <= SPACEPARITY; ++parity) {
      for (BYTE stop : {ONESTOPBIT, TWOSTOPBITS}) {
        DCB dcb = koplatform::dcb_from_line(base);
        dcb.ByteSize = size;
        dcb.Parity = parity;
        dcb.StopBits = stop;
        ASSERT_TRUE(koplatform::dcb_valid(dcb));
        const DCB back = koplatform::dcb_from_line(koplatform::line_with_dcb(base, dcb));
        const BYTE stop_back = size == 5 && stop == TWOSTOPBITS ? ONE5STOPBITS : stop;
        EXPECT_EQ(back.ByteSize, size);
        EXPECT_EQ(back.Parity, parity) << int{size} << " bits";
        EXPECT_EQ(back.StopBits, stop_back) << int{size} << " bits";
      }
    }
  }
}

TEST(DcbMapping, NoParityKeepsTheParitySenseForTheRestore) {
  termios mark{};
  mark.c_cflag = CS7 | CREAD | PARENB | PARODD | CMSPAR;
  cfsetospeed(&mark, B19200);
  DCB saved = koplatform::dcb_from_line(mark);
  EXPECT_EQ(saved.Parity, MARKPARITY);
  DCB none = saved;
  none.Parity = NOPARITY;
  const termios unparitied = koplatform::line_with_dcb(mark, none);
  EXPECT_EQ(unparitied.c_cflag & (PARENB | PARODD | CMSPAR), static_cast<tcflag_t>(PARODD | CMSPAR));
  EXPECT_EQ(koplatform::line_with_dcb(unparitied, saved).c_cflag, mark.c_cflag);
}

TEST(DcbMapping, RatesAndTheInputSpeedThatMovesWithThem) {
  termios together{};
  cfsetospeed(&together, B9600);
  cfsetispeed(&together, B9600);
  // Input speed 0: "the same as the output speed", a setting of its own.
  termios split = together;
  cfsetispeed(&split, B0);
  for (DWORD rate : {50UL, 300UL, 9600UL, 57600UL, 115200UL, 230400UL, 921600UL, 4000000UL}) {
    DCB dcb = koplatform::dcb_from_line(together);
    dcb.BaudRate = rate;
    EXPECT_EQ(koplatform::dcb_from_line(koplatform::line_with_dcb(together, dcb)).BaudRate, rate);
    const termios moved = koplatform::line_with_dcb(together, dcb);
    EXPECT_EQ(cfgetispeed(&moved), cfgetospeed(&moved)) << rate;
    const termios kept = koplatform::line_with_dcb(split, dcb);
    EXPECT_EQ(cfgetispeed(&kept), static_cast<speed_t>(B0)) << rate;
    const termios restored = koplatform::line_with_dcb(kept, koplatform::dcb_from_line(split));
    EXPECT_EQ(std::memcmp(&restored, &split, sizeof split), 0) << rate;
  }
}

TEST(SerialCalls, OnSomethingThatIsNoTerminalFail) {
  kotest::PacketNode node;
  HANDLE file = CreateFileA(node.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  EXPECT_FALSE(GetCommState(file, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(SetCommTimeouts(file, &timeouts));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(file);
}

} // namespace
