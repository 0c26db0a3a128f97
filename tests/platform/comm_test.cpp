// Serial settings and time-outs of the Win32 layer, on a pty.
#include <windows.h>

#include "overlapped_file.hpp"
#include "platform/linux/comm.hpp"
#include "support/packet_node.hpp"
#include "support/serial_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

namespace {

using kotest::SerialFixture;

// The checks are EXPECT rather than ASSERT, so one call reports each part of the line that
// differs. The control characters are compared as one block, which also catches a change to a
// character that no DCB member describes, such as VEOF.
void expect_same_line(const termios &expected, const termios &actual) {
  EXPECT_EQ(expected.c_iflag, actual.c_iflag);
  EXPECT_EQ(expected.c_oflag, actual.c_oflag);
  EXPECT_EQ(expected.c_cflag, actual.c_cflag);
  EXPECT_EQ(expected.c_lflag, actual.c_lflag);
  EXPECT_EQ(cfgetispeed(&expected), cfgetispeed(&actual));
  EXPECT_EQ(cfgetospeed(&expected), cfgetospeed(&actual));
  EXPECT_EQ(std::memcmp(expected.c_cc, actual.c_cc, sizeof expected.c_cc), 0);
}

// Every member, so that a mismatch shows which.
std::string describe(const DCB &d) {
  std::ostringstream out;
  // The braces around the BYTE and char members turn them into int. Streamed as they are, they
  // would come out as raw characters, and XonChar 0x11 would be an unreadable control byte instead
  // of 17.
  out << "BaudRate=" << d.BaudRate << " fBinary=" << d.fBinary << " fParity=" << d.fParity
      << " fOutxCtsFlow=" << d.fOutxCtsFlow << " fOutxDsrFlow=" << d.fOutxDsrFlow << " fDtrControl=" << d.fDtrControl
      << " fDsrSensitivity=" << d.fDsrSensitivity << " fTXContinueOnXoff=" << d.fTXContinueOnXoff
      << " fOutX=" << d.fOutX << " fInX=" << d.fInX << " fErrorChar=" << d.fErrorChar << " fNull=" << d.fNull
      << " fRtsControl=" << d.fRtsControl << " fAbortOnError=" << d.fAbortOnError << " XonLim=" << d.XonLim
      << " XoffLim=" << d.XoffLim << " ByteSize=" << int{d.ByteSize} << " Parity=" << int{d.Parity}
      << " StopBits=" << int{d.StopBits} << " XonChar=" << int{d.XonChar} << " XoffChar=" << int{d.XoffChar}
      << " ErrorChar=" << int{d.ErrorChar} << " EofChar=" << int{d.EofChar} << " EvtChar=" << int{d.EvtChar};
  return out.str();
}

// A port as Windows opens it, at `rate`: 8N1, no flow control of any kind,
// DTR and RTS on, XON 0x11 and XOFF 0x13; the line discipline's own limits
// and its going on sending after an XOFF of its own.
DCB port_defaults(DWORD rate) {
  // Members not set below stay zero, which stands for no parity, one stop bit, no flow control and
  // no error character.
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = rate;
  d.fBinary = 1;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fTXContinueOnXoff = 1;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.XonLim = 128;
  d.XoffLim = 128;
  d.ByteSize = 8;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  return d;
}

// Fixture for the tests that go through a Win32 handle on a pty. SetUp gives the tty an unusual
// line, records it in `original`, then opens the port. Tests drive the handle in `file` and check
// the effect through `port`, which reads and sets the same line without the Win32 calls, so a
// wrong GetCommState can't hide a wrong SetCommState.
class SerialPort : public kotest::WithOverlappedFile {
protected:
  void SetUp() override {
    // A line far from the defaults: every bit here must survive.
    termios line = port.line();
    // The open leaves the rate alone: the tests expect 9600 in the DCB right after it.
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    // CSTOPB and CRTSCTS must be cleared while the port is open. PARODD and HUPCL must stay set
    // even then. PARENB is not set here, so PARODD has no effect on the bytes.
    line.c_cflag |= CSTOPB | PARODD | CRTSCTS | HUPCL;
    // Cleared because the open is expected to set CLOCAL; the close then has a visible change to
    // undo.
    line.c_cflag &= ~CLOCAL;
    line.c_iflag |= IXON | IXANY | INPCK | ICRNL | IGNPAR;
    // IXOFF starts cleared so that the bit found after a close with fInX set can only have come
    // from SetCommState.
    line.c_iflag &= ~IXOFF;
    line.c_lflag |= ECHO | ICANON | ECHOE;
    line.c_oflag |= OPOST | ONLCR;
    // Neither value is the 0x11 or 0x13 that the open puts in place, so both the replacement and
    // the return show.
    line.c_cc[VSTART] = 0x01;
    line.c_cc[VSTOP] = 0x05;
    line.c_cc[VEOF] = 0x02;
    port.set_line(line);
    // Read back instead of keeping `line`, because a pty may alter what it is given. This must
    // happen before the open, which changes the line.
    original = port.line();
    open("\\\\.\\ttyS7", 0);
  }

  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. If
  // the call fails, the test is marked failed and goes on with a zeroed DCB.
  DCB state() {
    DCB dcb{};
    EXPECT_TRUE(GetCommState(file, &dcb)) << GetLastError();
    return dcb;
  }

  SerialFixture port;
  // The tty's line just before the open. Closing must bring it back, apart from settings that
  // SetCommState changed.
  termios original{};
};

TEST_F(SerialPort, StartsRawWithoutFlowControlAndGivesTheTtyItsLineBackExactly) {
  const termios open_line = port.line();
  EXPECT_EQ(open_line.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(open_line.c_oflag & OPOST, 0u);
  EXPECT_EQ(open_line.c_iflag & (ICRNL | IXON | IXOFF | IXANY | INPCK), 0u);
  // The mask names bits that must be off as well as on: parity, the second stop bit and CRTSCTS
  // must be clear, and CSIZE makes the check for 8 bits exact.
  EXPECT_EQ(open_line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(open_line.c_cc[VSTART], 0x11);
  EXPECT_EQ(open_line.c_cc[VSTOP], 0x13);
  // What no DCB member describes and a raw line does not need stays put.
  EXPECT_EQ(open_line.c_cflag & (PARODD | HUPCL), static_cast<tcflag_t>(PARODD | HUPCL));
  EXPECT_EQ(open_line.c_iflag & IGNPAR, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(open_line.c_lflag & ECHOE, static_cast<tcflag_t>(ECHOE));
  EXPECT_EQ(open_line.c_cc[VEOF], 0x02);
  // DTR and RTS are expected as enabled although a pty has no modem lines to read; the mapping
  // reports them so when there is nothing to ask.
  EXPECT_EQ(describe(state()), describe(port_defaults(9600)));

  ASSERT_TRUE(CloseHandle(file));
  // The handle is closed, so the fixture must not go on holding its old value.
  file = INVALID_HANDLE_VALUE;
  expect_same_line(original, port.line());
}

// Changes a saved state, checks the termios line and the DCB read back, then restores in two
// stages: the saved DCB must give the line as the open left it, and the close must give the line
// from before the open.
TEST_F(SerialPort, SetCommStateSetsWhatTheDcbDescribesAndTheSavedStateComesBackExactly) {
  const termios open_line = port.line();
  const DCB saved = state();
  DCB changed = saved;
  changed.BaudRate = 115200;
  changed.fOutX = 1;
  changed.fInX = 1;
  // CTS output flow and the RTS handshake go together because termios has one bit, CRTSCTS, for
  // both. SetCommState refuses either without the other.
  changed.fOutxCtsFlow = 1;
  changed.fRtsControl = RTS_CONTROL_HANDSHAKE;
  changed.fParity = 1;
  changed.XonChar = 0x01;
  changed.XoffChar = 0x05;
  ASSERT_TRUE(SetCommState(file, &changed)) << GetLastError();
  const termios changed_line = port.line();
  EXPECT_EQ(cfgetospeed(&changed_line), B115200);
  EXPECT_EQ(cfgetispeed(&changed_line), B115200);
  EXPECT_EQ(changed_line.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CRTSCTS));
  EXPECT_EQ(changed_line.c_iflag & (IXON | IXOFF | IXANY | INPCK), static_cast<tcflag_t>(IXON | IXOFF | INPCK));
  EXPECT_EQ(changed_line.c_cc[VSTART], 0x01);
  EXPECT_EQ(changed_line.c_cc[VSTOP], 0x05);
  // Bits that no DCB member describes must pass through a SetCommState untouched, as must the
  // local flags and VEOF below.
  EXPECT_EQ(changed_line.c_cflag & (PARODD | HUPCL), open_line.c_cflag & (PARODD | HUPCL));
  EXPECT_EQ(changed_line.c_lflag, open_line.c_lflag);
  EXPECT_EQ(changed_line.c_cc[VEOF], 0x02);
  EXPECT_EQ(describe(state()), describe(changed));

  ASSERT_TRUE(SetCommState(file, const_cast<DCB *>(&saved)));
  expect_same_line(open_line, port.line());
  // After the restore, each setting is again as the open made it, so nothing counts as changed by
  // the caller and the close can return the whole line.
  ASSERT_TRUE(CloseHandle(file));
  file = INVALID_HANDLE_VALUE;
  expect_same_line(original, port.line());
}

// Whatever flow control the terminal is given while the port is open,
// GetCommState reads it, and setting what it read gives that line back.
TEST_F(SerialPort, GetCommStateReadsTheFlowControlAndParityCheckingThatTheTerminalHas) {
  // `set` changes the terminal behind the handle's back; `expect` makes the matching change to a
  // default DCB. Everything not named by `expect` must still read as its default.
  struct Case {
    const char *what;
    void (*set)(termios &);
    void (*expect)(DCB &);
  };
  const Case cases[] = {
      {"XON/XOFF on output", [](termios &t) { t.c_iflag |= IXON; }, [](DCB &d) { d.fOutX = 1; }},
      {"XON/XOFF on input", [](termios &t) { t.c_iflag |= IXOFF; }, [](DCB &d) { d.fInX = 1; }},
      {"CTS/RTS handshake", [](termios &t) { t.c_cflag |= CRTSCTS; },
       [](DCB &d) {
         d.fOutxCtsFlow = 1;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       }},
      {"characters of its own",
       [](termios &t) {
         t.c_cc[VSTART] = 0x01;
         t.c_cc[VSTOP] = 0x02;
       },
       [](DCB &d) {
         d.XonChar = 0x01;
         d.XoffChar = 0x02;
       }},
      {"parity checked, faulty bytes read as NUL", [](termios &t) { t.c_iflag = (t.c_iflag | INPCK) & ~IGNPAR; },
       [](DCB &d) {
         // INPCK without IGNPAR or PARMRK makes the terminal deliver a faulty byte as NUL. That is
         // fErrorChar with ErrorChar 0, which the default DCB already holds.
         d.fParity = 1;
         d.fErrorChar = 1;
       }},
      {"parity checked, faulty bytes dropped", [](termios &t) { t.c_iflag |= INPCK | IGNPAR; },
       [](DCB &d) { d.fParity = 1; }},
      {"parity checked, faulty bytes marked", [](termios &t) { t.c_iflag = (t.c_iflag | INPCK | PARMRK) & ~IGNPAR; },
       [](DCB &d) { d.fParity = 1; }},
  };
  const termios open_line = port.line();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the line as opened, so no setting carries over from the case before.
    termios line = open_line;
    c.set(line);
    port.set_line(line);
    const termios given = port.line();
    DCB expected = port_defaults(9600);
    c.expect(expected);
    DCB read = state();
    EXPECT_EQ(describe(read), describe(expected));

    // Moves the line away first, with another rate, no flow control and no parity checking.
    // Without this step the restore below would pass even if it did nothing.
    DCB plain = port_defaults(115200);
    ASSERT_TRUE(SetCommState(file, &plain)) << GetLastError();
    // For the marked case the line goes from INPCK and PARMRK to PARMRK alone under `plain`, and
    // fParity then brings INPCK back. A DCB has no member for marking, so this works because
    // PARMRK stays in the line meanwhile.
    ASSERT_TRUE(SetCommState(file, &read)) << GetLastError();
    expect_same_line(given, port.line());
  }
}

// Each DCB here would also change the rate and XON/XOFF output: a refusal
// must leave the line as it was.
TEST_F(SerialPort, SetCommStateRefusesWhatTheLineCannotHonourAndAcceptsWhatHasNoEffect) {
  // A DCB that the line accepts, as the call after the refusals shows. Each refused case spoils a
  // copy of it, so the refusal comes from the spoiled members.
  DCB wanted = state();
  wanted.BaudRate = 115200;
  wanted.fOutX = 1;
  struct Case {
    const char *what;
    void (*spoil)(DCB &);
  };
  const Case refused[] = {
      {"DSR output flow control", [](DCB &d) { d.fOutxDsrFlow = 1; }},
      {"DSR sensitivity", [](DCB &d) { d.fDsrSensitivity = 1; }},
      {"DTR handshake", [](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
      {"DTR control 3", [](DCB &d) { d.fDtrControl = 3; }},
      {"RTS toggle", [](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
      {"CTS output flow with RTS held", [](DCB &d) { d.fOutxCtsFlow = 1; }},
      {"RTS handshake without CTS output flow", [](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
      {"no sending after our own XOFF",
       [](DCB &d) {
         // Refused because of fInX: the same fTXContinueOnXoff of 0 is accepted further down,
         // where input flow control is off.
         d.fInX = 1;
         d.fTXContinueOnXoff = 0;
       }},
      {"XON/XOFF input at limits of its own",
       [](DCB &d) {
         d.fInX = 1;
         // The limits are fixed at 128, so 2048 can't be honoured once input flow control depends
         // on it.
         d.XonLim = 2048;
       }},
      {"RTS handshake at limits of its own",
       [](DCB &d) {
         d.fOutxCtsFlow = 1;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         d.XoffLim = 512;
       }},
      {"an error character other than NUL",
       [](DCB &d) {
         d.fParity = 1;
         d.fErrorChar = 1;
         // With parity checked, termios can deliver a faulty byte as NUL but can't put another
         // character in its place.
         d.ErrorChar = '?';
       }},
      {"NUL bytes discarded", [](DCB &d) { d.fNull = 1; }},
      {"abort on error", [](DCB &d) { d.fAbortOnError = 1; }},
      {"XON the same as XOFF", [](DCB &d) { d.XoffChar = d.XonChar; }},
      {"9 data bits", [](DCB &d) { d.ByteSize = 9; }},
      {"4 data bits", [](DCB &d) { d.ByteSize = 4; }},
      {"parity 5", [](DCB &d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB &d) { d.StopBits = 3; }},
      {"1.5 stop bits with 8 data bits", [](DCB &d) { d.StopBits = ONE5STOPBITS; }},
      {"2 stop bits with 5 data bits",
       [](DCB &d) {
         // CSTOPB is a single bit that means one and a half stop bits at 5 data bits and two at 6
         // to 8. So 2 with 5 bits is refused here, and 1.5 with 8 bits in the case above.
         d.ByteSize = 5;
         d.StopBits = TWOSTOPBITS;
       }},
  };
  const termios before = port.line();
  for (const Case &c : refused) {
    DCB bad = wanted;
    c.spoil(bad);
    // Clears the error code left by the previous case, which would otherwise satisfy the check
    // even if this call set none.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetCommState(file, &bad)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
  }
  // One comparison after the loop is enough: a refused call that still applied part of its DCB
  // would leave 115200 or IXON behind.
  expect_same_line(before, port.line());
  EXPECT_FALSE(SetCommState(file, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(SetCommState(file, &wanted));
  const termios wanted_line = port.line();
  // Here `spoil` makes a change that must be accepted and must not reach the line.
  const Case without_effect[] = {
      {"not binary: the line always is", [](DCB &d) { d.fBinary = 0; }},
      {"end-of-file and event characters", [](DCB &d) {
         // The line comparison covers the control characters, so it also shows that EofChar is not
         // written to VEOF.
         d.EofChar = 0x1a;
         d.EvtChar = 0x0d;
       }},
      {"an error character without parity checking", [](DCB &d) {
         d.fErrorChar = 1;
         d.ErrorChar = '?';
       }},
      {"limits without input flow control", [](DCB &d) {
         // The same limits are refused above when XON/XOFF input or the RTS handshake uses them.
         d.XonLim = 2048;
         d.XoffLim = 512;
         d.fTXContinueOnXoff = 0;
       }},
  };
  for (const Case &c : without_effect) {
    DCB odd = wanted;
    c.spoil(odd);
    EXPECT_TRUE(SetCommState(file, &odd)) << c.what << ": " << GetLastError();
    expect_same_line(wanted_line, port.line());
  }
}

// A setting that SetCommState changed is the port's and stays at close; one
// still as the open made it goes back to the tty's own.
TEST_F(SerialPort, WhatSetCommStateChangedStaysAtClose) {
  // Two settings are changed, the rate and XON/XOFF input. The checks after the close expect
  // exactly these to stay and the rest to return to `original`.
  DCB changed = state();
  changed.BaudRate = 115200;
  changed.fInX = 1;
  ASSERT_TRUE(SetCommState(file, &changed));
  ASSERT_TRUE(CloseHandle(file));
  file = INVALID_HANDLE_VALUE;
  const termios closed = port.line();
  EXPECT_EQ(cfgetospeed(&closed), B115200);
  // IXON, IXANY, INPCK and ICRNL, which the open had cleared, come back because SetCommState left
  // them alone; IXOFF is added because it was changed.
  EXPECT_EQ(closed.c_iflag, original.c_iflag | IXOFF);
  // The rate code sits in c_cflag under CBAUD and differs on purpose, so it is masked out on both
  // sides.
  EXPECT_EQ(closed.c_cflag & ~CBAUD, original.c_cflag & ~CBAUD);
  EXPECT_EQ(closed.c_lflag, original.c_lflag);
  EXPECT_EQ(closed.c_oflag, original.c_oflag);
  EXPECT_EQ(std::memcmp(closed.c_cc, original.c_cc, sizeof closed.c_cc), 0);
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
      // The line has to be set before the rate. `line` carries the code for 9600, so setting it
      // afterwards would overwrite the rate just given.
      port.set_line(line);
      ASSERT_TRUE(koplatform::set_line_rate(port.master(), c.rate));
    }
    const termios before = port.line();
    const DWORD rate_before = koplatform::line_rate(port.master());
    // Makes sure that the terminal took the odd rate; otherwise the round trip would prove nothing
    // about it. The rate is compared as a number because termios has no code for 250000 or 12345.
    ASSERT_EQ(rate_before, c.rate);

    DCB saved{};
    ASSERT_TRUE(GetCommState(file, &saved));
    EXPECT_EQ(saved.BaudRate, c.rate);
    DCB changed = saved;
    changed.BaudRate = 115200;
    ASSERT_TRUE(SetCommState(file, &changed));
    // Shows that the line really left the odd rate, so the check after the restore can't pass on
    // an unchanged line.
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
  // The read wants 8 bytes and gets 3, so it must still be pending after 100 ms. The second send
  // brings 8 more: five complete the read as "abcdefgh" and "XYZ" is left for the next one.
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
  // The result call fails for a cancelled read but still reports the byte count, which the last
  // check uses. TRUE makes it wait until the cancellation is complete.
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(std::string(buffer, bytes), "XYZ");
}

TEST_F(SerialPort, ReturnAtOnceTimeoutsGiveWhatIsThere) {
  // An interval of MAXDWORD with both read totals zero means that a read returns at once with
  // whatever has arrived, even nothing.
  COMMTIMEOUTS at_once{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(file, &at_once));
  // Starts at a value that can't be right, so the check for 0 shows that the call wrote the count.
  DWORD bytes = 99;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(bytes, 0u);
  port.send("hi");
  std::string got;
  // Bytes sent on the pty may arrive late or one at a time, and these reads don't wait. The loop
  // gathers them for about a second, 200 rounds of 5 ms.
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
    // Both bounds count from the end of the quiet stretch; the checks add quiet_ms to them.
    long at_least_ms;
    long at_most_ms;
  };
  // Lower bounds sit 10 ms under the time-out. The per-byte case is 15 ms times 4 bytes, so 60 ms
  // in total and at least 50. The gap case stays quiet for 80 ms, longer than its 30 ms interval,
  // to show that the gap is not timed before the first byte. The last case has a 5000 ms limit but
  // must end within about a second, as soon as bytes come.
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
    // Taken before the read starts, so the measured time can't come out shorter than the read
    // itself.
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
    // A read ended by its time-out counts as a success with fewer bytes than asked for, or with
    // none, as in the case that sends nothing.
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(std::string(buffer, bytes), c.sent);
    EXPECT_GE(elapsed, c.at_least_ms + c.quiet_ms);
    EXPECT_LE(elapsed, c.at_most_ms + c.quiet_ms);
  }
}

TEST_F(SerialPort, WriteTimeoutEndsAWriteThatTheLineCannotTake) {
  // The total limit for a write is the multiplier, here 0, times the byte count plus the constant,
  // so it is 50 ms however large the write is.
  COMMTIMEOUTS timeouts{0, 0, 0, 0, 50};
  ASSERT_TRUE(SetCommTimeouts(file, &timeouts));
  // Nobody reads the other end: the line fills up long before this is written.
  const std::string flood(1 << 20, 'f');
  DWORD bytes = 0;
  // The write may finish within the call or stay pending; both are accepted. After this block it
  // is complete either way, so the result is fetched without waiting.
  if (!WriteFile(file, flood.data(), static_cast<DWORD>(flood.size()), nullptr, &overlapped)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(WaitForSingleObject(event, 3000), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_GT(bytes, 0u);
  // A timed-out write succeeds with a partial count: more than nothing, less than the 1048576
  // bytes offered.
  EXPECT_LT(bytes, flood.size());
}

TEST_F(SerialPort, HangUpCompletesThePendingReadWithADeviceError) {
  // Nothing has been sent, so the read is still waiting for its 4 bytes when the other end goes
  // away. The hang-up must end it with an error, not leave it pending or report an empty success.
  start_pending_read(4);
  port.hang_up();
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, nullptr, FALSE));
  EXPECT_TRUE(GetLastError() == ERROR_GEN_FAILURE || GetLastError() == ERROR_DEVICE_NOT_CONNECTED) << GetLastError();
}

// A line of a real port at 9600 with the usual XON and XOFF characters.
termios plain_line(tcflag_t cflag = CS8 | CREAD | CLOCAL) {
  termios line{};
  // Must come before the speeds: their code is stored inside c_cflag, and assigning the flags
  // afterwards would wipe it.
  line.c_cflag = cflag;
  cfsetispeed(&line, B9600);
  cfsetospeed(&line, B9600);
  line.c_cc[VSTART] = 0x11;
  line.c_cc[VSTOP] = 0x13;
  return line;
}

// Passes no modem line state, as for a pty, so DTR reads as enabled, and RTS too unless CRTSCTS is
// set.
DCB dcb_of(const termios &line) { return koplatform::dcb_from_line(line, std::nullopt); }

// Data bits and parity do not survive on a pty (it forces 8 bits, no
// parity), so their mapping is checked apart from any terminal.
TEST(DcbMapping, LineSettingsOfARealPortRoundTrip) {
  const termios base = plain_line();
  // Runs through 4 sizes, 5 parities and 2 stop bit settings, 40 combinations, each sent from DCB
  // to termios and back.
  for (BYTE size = 5; size <= 8; ++size) {
    for (BYTE parity = NOPARITY; parity <= SPACEPARITY; ++parity) {
      // Two stop bits with five data bits are one and a half on the wire.
      for (BYTE stop : {ONESTOPBIT, size == 5 ? ONE5STOPBITS : TWOSTOPBITS}) {
        DCB dcb = dcb_of(base);
        dcb.ByteSize = size;
        dcb.Parity = parity;
        dcb.StopBits = stop;
        ASSERT_TRUE(koplatform::dcb_valid(dcb));
        const DCB back = dcb_of(koplatform::line_with_dcb(base, dcb));
        EXPECT_EQ(back.ByteSize, size);
        EXPECT_EQ(back.Parity, parity) << int{size} << " bits";
        EXPECT_EQ(back.StopBits, stop) << int{size} << " bits";
      }
    }
  }
}

// A pty has no modem lines: what they read as and what a DCB does to them.
TEST(DcbMapping, DtrAndRtsFromTheModemLinesAndBackToThem) {
  struct Read {
    // Empty means that the modem lines can't be read, which is not the same as 0, where they can
    // be read and are all down.
    std::optional<int> modem;
    tcflag_t cflag;
    DWORD dtr;
    DWORD rts;
  };
  const Read reads[] = {
      {std::nullopt, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {TIOCM_DTR | TIOCM_RTS, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {0, 0, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
      {TIOCM_DTR, 0, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
      {TIOCM_RTS, CRTSCTS, DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE},
  };
  for (const Read &r : reads) {
    // In the last row RTS is up and CRTSCTS is set; the flag wins and RTS reads as a handshake
    // instead of plainly enabled.
    const DCB dcb = koplatform::dcb_from_line(plain_line(CS8 | CREAD | r.cflag), r.modem);
    EXPECT_EQ(dcb.fDtrControl, r.dtr) << r.modem.value_or(-1);
    EXPECT_EQ(dcb.fRtsControl, r.rts) << r.modem.value_or(-1);
  }
  struct Change {
    DWORD dtr;
    DWORD rts;
    // Masks of modem line bits to switch on and off. A line in neither mask is left alone, as RTS
    // is under the handshake.
    int raise;
    int lower;
  };
  const Change changes[] = {
      {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, TIOCM_DTR | TIOCM_RTS, 0},
      {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0, TIOCM_DTR | TIOCM_RTS},
      {DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, TIOCM_RTS, TIOCM_DTR},
      {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, TIOCM_DTR, 0}, // RTS is the kernel's
  };
  for (const Change &c : changes) {
    DCB dcb = dcb_of(plain_line());
    dcb.fDtrControl = c.dtr;
    dcb.fRtsControl = c.rts;
    const koplatform::ModemChange change = koplatform::modem_change(dcb);
    EXPECT_EQ(change.raise, c.raise) << c.dtr << " " << c.rts;
    EXPECT_EQ(change.lower, c.lower) << c.dtr << " " << c.rts;
  }
}

// With parity checked, a faulty byte reads as NUL where the DCB asks for NUL
// as its error character, and is dropped (or marked, as the terminal had it)
// where it does not; without checking, the terminal's choice stays for later.
TEST(DcbMapping, FaultyBytesAreZeroedOrDroppedAsTheDcbAsks) {
  struct Case {
    tcflag_t iflag;
    bool parity;
    bool error_char;
    tcflag_t expected; // of INPCK, IGNPAR and PARMRK
  };
  // PARMRK with an error character becomes plain INPCK, so the byte reads as NUL. With no flags
  // and no error character, INPCK alone would give that NUL unasked, so IGNPAR is added to drop
  // the byte. Where PARMRK is already set it stays and the byte is marked. Without parity checking
  // just INPCK goes.
  const Case cases[] = {
      {PARMRK, true, true, INPCK},          {IGNPAR | PARMRK, true, true, INPCK},
      {0, true, false, INPCK | IGNPAR},     {PARMRK, true, false, INPCK | PARMRK},
      {INPCK | IGNPAR, false, true, IGNPAR}, {INPCK | PARMRK, false, false, PARMRK},
  };
  for (const Case &c : cases) {
    termios line = plain_line();
    line.c_iflag = c.iflag;
    DCB dcb = dcb_of(line);
    dcb.fParity = c.parity;
    dcb.fErrorChar = c.error_char;
    const termios set = koplatform::line_with_dcb(line, dcb);
    EXPECT_EQ(set.c_iflag & (INPCK | IGNPAR | PARMRK), c.expected) << c.iflag;
    const DCB back = dcb_of(set);
    EXPECT_EQ(back.fParity, c.parity ? 1u : 0u) << c.iflag;
    // An error character asked for without parity checking is not stored in the line, so it reads
    // back as 0.
    EXPECT_EQ(back.fErrorChar, c.parity && c.error_char ? 1u : 0u) << c.iflag;
  }
}

TEST(DcbMapping, NoParityKeepsTheParitySenseForTheRestore) {
  // PARENB turns parity on; PARODD and CMSPAR together make it mark parity.
  termios mark = plain_line(CS7 | CREAD | PARENB | PARODD | CMSPAR);
  cfsetospeed(&mark, B19200);
  DCB saved = dcb_of(mark);
  EXPECT_EQ(saved.Parity, MARKPARITY);
  DCB none = saved;
  none.Parity = NOPARITY;
  const termios unparitied = koplatform::line_with_dcb(mark, none);
  // Switching parity off clears PARENB alone. The other two bits remain, and the saved DCB then
  // gives back the whole c_cflag, 7 data bits and 19200 included.
  EXPECT_EQ(unparitied.c_cflag & (PARENB | PARODD | CMSPAR), static_cast<tcflag_t>(PARODD | CMSPAR));
  EXPECT_EQ(koplatform::line_with_dcb(unparitied, saved).c_cflag, mark.c_cflag);
}

TEST(DcbMapping, RatesAndTheInputSpeedThatMovesWithThem) {
  const termios together = plain_line();
  // Input speed 0: "the same as the output speed", a setting of its own.
  termios split = together;
  cfsetispeed(&split, B0);
  // A DCB holds one rate but termios has two speeds. An input speed equal to the output moves
  // along with it; an input speed of B0 stays B0. The saved DCB must then rebuild the split line
  // byte for byte.
  for (DWORD rate : {50UL, 300UL, 9600UL, 57600UL, 115200UL, 230400UL, 921600UL, 4000000UL}) {
    DCB dcb = dcb_of(together);
    dcb.BaudRate = rate;
    EXPECT_EQ(dcb_of(koplatform::line_with_dcb(together, dcb)).BaudRate, rate);
    const termios moved = koplatform::line_with_dcb(together, dcb);
    EXPECT_EQ(cfgetispeed(&moved), cfgetospeed(&moved)) << rate;
    const termios kept = koplatform::line_with_dcb(split, dcb);
    EXPECT_EQ(cfgetispeed(&kept), static_cast<speed_t>(B0)) << rate;
    const termios restored = koplatform::line_with_dcb(kept, dcb_of(split));
    EXPECT_EQ(std::memcmp(&restored, &split, sizeof split), 0) << rate;
  }
}

TEST(SerialCalls, OnSomethingThatIsNoTerminalFail) {
  kotest::PacketNode node;
  // The open must succeed on this node, so that the errors checked below come from the serial
  // calls themselves.
  HANDLE file = CreateFileA(node.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
  EXPECT_FALSE(GetCommState(file, &dcb));
  // The error is read straight after each call, before another call can replace it.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(SetCommTimeouts(file, &timeouts));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(file);
}

} // namespace
