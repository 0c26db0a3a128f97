// Serial port names and ports that are refused before any line is touched:
// Win32 behaviour alone, on our layer and under Wine alike.
#include <windows.h>

#include <koinput/koserial.h>

#include "support/reports.hpp"
#include "support/system_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(KoserialRefusal, NamesThatCouldLeaveTheDeviceDirectoryAreRefused) {
  for (const char *name : {"../ttyS7", "pts/0", "..\\ttyS7", "..", "tty..S7", "/dev/ttyS7", "\\\\.\\COM1"}) {
    CaptureStderr();
    EXPECT_EQ(koserial_open(name, 115200), -1) << name;
    const std::string report = GetCapturedStderr();
    EXPECT_TRUE(report.starts_with("src/serial/windows/koserial:")) << report;
    EXPECT_EQ(message_of(report),
              std::string("koserial_open: invalid port name (") + name + "): '/', '\\' and \"..\" are not allowed\n");
  }
  CaptureStderr();
  EXPECT_EQ(koserial_open(nullptr, 115200), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "koserial_open: the port name is NULL\n");
}

TEST(KoserialRefusal, APortThatIsNotThereIsReportedByTheOpen) {
  CaptureStderr();
  EXPECT_EQ(koserial_open("COM250", 115200), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()),
            "async_open_path: CreateFile failed with error: " + system_text(ERROR_FILE_NOT_FOUND) + "\n");
}

TEST(KoserialRefusal, CloseOfAFreeIdWaitsAndFails) {
  const auto start = std::chrono::steady_clock::now();
  CaptureStderr();
  EXPECT_EQ(koserial_close(3), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "async_close: no such device (3)\n");
  // The wait for the line to drain is made before the id is looked at.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

} // namespace
