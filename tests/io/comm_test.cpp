// Serial settings and time-outs of the Win32 layer, on a pty.
#include <windows.h>

#include "io/overlapped_file.hpp"
#include "io/packet_node.hpp"
#include "support/serial_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kotest::SerialFixture;

// Checks that the Win32 serial calls on an overlapped handle turn into the right termios settings
// and read behaviour on a pty. The fixture gives the line unusual settings, keeps them in original
// and only then opens the port, so its tests start with a line that the open has already made raw.
// They change the line through the handle and look at the result through port, which shows what
// reached the terminal. Lines are compared field by field, so that a failure names the setting
// that differs.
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
    // Read back instead of copied from line, so that it holds what the terminal really took. It
    // must come before the open, which changes the line to raw mode.
    original = port.line();
    open("\\\\.\\ttyS7", 0);
  }

  SerialFixture port;
  termios original{};
};

// Two round trips are nested here: SetCommState with the saved DCB must restore the raw line seen
// after the open, and CloseHandle must restore the settings from before it.
TEST_F(SerialPort, LineIsRawWhileOpenAndSettingsComeBackExactly) {
  const termios open_line = port.line();
  EXPECT_EQ(open_line.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(open_line.c_oflag & OPOST, 0u);
  EXPECT_EQ(open_line.c_iflag & ICRNL, 0u);

  DCB saved{};
  ASSERT_TRUE(GetCommState(file, &saved));
  EXPECT_EQ(saved.BaudRate, 9600u);
  EXPECT_EQ(saved.StopBits, TWOSTOPBITS);
  // PARODD alone is no parity: without PARENB the line carries no parity bit, so the DCB says
  // NOPARITY although the odd flag is set.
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
  // Output and input flow control are separate bits. With fOutX 0 and fInX 1 the mask must leave
  // IXOFF alone, the reverse of the line that SetUp made.
  EXPECT_EQ(changed_line.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXOFF));
  EXPECT_EQ(changed_line.c_cc[VSTOP], 0x05);
  // What no DCB member describes stays put.
  EXPECT_EQ(changed_line.c_cflag & (PARODD | HUPCL), open_line.c_cflag & (PARODD | HUPCL));
  EXPECT_EQ(changed_line.c_lflag, open_line.c_lflag);
  EXPECT_EQ(changed_line.c_cc[VEOF], 0x02);

  ASSERT_TRUE(SetCommState(file, &saved));
  expect_same_line(open_line, port.line());
  ASSERT_TRUE(CloseHandle(file));
  // The handle is closed, so the fixture's member must no longer name it.
  file = INVALID_HANDLE_VALUE;
  expect_same_line(original, port.line());
}

// Each case spoils one field of a fresh copy of a DCB that came from the port itself, so a refusal
// can only be due to that field.
TEST_F(SerialPort, DcbsThatNoLineCanCarryAreRefusedAndChangeNothing) {
  DCB good{};
  ASSERT_TRUE(GetCommState(file, &good));
  const termios before = port.line();
  struct Case {
    const char *what;
    void (*spoil)(DCB &);
  };
  const Case cases[] = {
      {"rate termios has no name for", [](DCB &d) { d.BaudRate = 12345; }},
      {"rate 0", [](DCB &d) { d.BaudRate = 0; }},
      {"9 data bits", [](DCB &d) { d.ByteSize = 9; }},
      {"4 data bits", [](DCB &d) { d.ByteSize = 4; }},
      {"parity 5", [](DCB &d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB &d) { d.StopBits = 3; }},
  };
  for (const Case &c : cases) {
    DCB bad = good;
    c.spoil(bad);
    // Clears the code left by the case before, which would otherwise satisfy the check below even
    // if this call set none.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetCommState(file, &bad)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  // Compared once after all the refusals: a call that applied some fields before it found the bad
  // one would show up here.
  expect_same_line(before, port.line());
  EXPECT_FALSE(SetCommState(file, nullptr));
}

// With no time-outs set, a read ends only when its full count is there. Of the 8 bytes asked for,
// "abc" brings 3, so the read stays pending; "defghXYZ" brings the missing 5 and leaves "XYZ" for
// the next read.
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
  // The call fails because of the cancel, yet it still stores the byte count: the 3 bytes already
  // taken from the line would be lost to the caller otherwise.
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(std::string(buffer, bytes), "XYZ");
}

// An interval of MAXDWORD with both read totals 0 is the Win32 way to ask for a read that never
// waits. An empty line then gives success with 0 bytes, not a pending read.
TEST_F(SerialPort, ReturnAtOnceTimeoutsGiveWhatIsThere) {
  COMMTIMEOUTS at_once{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(file, &at_once));
  DWORD bytes = 99;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(bytes, 0u);
  port.send("hi");
  std::string got;
  // Bytes sent on the pty may arrive late or in pieces, so the reads are repeated and their
  // results joined. The 200 rounds of 5 ms bound the wait to about a second.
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

TEST_F(SerialPort, TimeoutsThatCannotBeHonouredAreRefused) {
  // A total time-out is multiplier times bytes plus constant: a 4-byte read would get 10 * 4 + 100
  // = 140 ms.
  COMMTIMEOUTS totals{0, 10, 100, 0, 0};
  EXPECT_FALSE(SetCommTimeouts(file, &totals));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Filled with ones so that the zeros below must come from the call. They show that the refused
  // values were not stored.
  COMMTIMEOUTS read_back{1, 1, 1, 1, 1};
  ASSERT_TRUE(GetCommTimeouts(file, &read_back));
  EXPECT_EQ(read_back.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(read_back.ReadTotalTimeoutConstant, 0u);
}

TEST_F(SerialPort, HangUpCompletesThePendingReadWithADeviceError) {
  start_pending_read(4);
  port.hang_up();
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, nullptr, FALSE));
  // Either code is accepted for a hang-up.
  EXPECT_TRUE(GetLastError() == ERROR_GEN_FAILURE || GetLastError() == ERROR_DEVICE_NOT_CONNECTED) << GetLastError();
}

// A packet node is a socket, so the open succeeds and the failure comes from the serial calls
// themselves.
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
