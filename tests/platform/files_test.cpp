// Overlapped files of the Win32 layer, on socket nodes that the tests serve.
#include <windows.h>

#include <koplatform.h>

#include "overlapped_file.hpp"
#include "support/packet_node.hpp"
#include "support/hid_fixture.hpp"
#include "support/reports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using kotest::PacketNode;

// What Windows keeps in OVERLAPPED.Internal: the NTSTATUS of the operation.
constexpr DWORD status_success = 0x00000000;
constexpr DWORD status_pending = 0x00000103;
constexpr DWORD status_cancelled = 0xC0000120;
constexpr DWORD status_end_of_file = 0xC0000011;

DWORD status_of(const OVERLAPPED &overlapped) { return static_cast<DWORD>(overlapped.Internal); }

HANDLE open_path(const std::string &path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class OverlappedFile : public kotest::WithOverlappedFile {
protected:
  void SetUp() override {
    open(node.path());
    node.accept_peer();
  }

  PacketNode node;
};

TEST_F(OverlappedFile, PendingReadCompletesWhenAWaitSeesTheReport) {
  start_pending_read();
  DWORD bytes = 99;
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  node.send("report-1");
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(std::string(buffer, bytes), "report-1");
  // The auto-reset event was consumed by the wait that saw the completion.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// Some callers never sleep in a wait: they only test, again and again. A
// report that came while the read waits is theirs too.
TEST_F(OverlappedFile, ACallerThatOnlyTestsSeesTheReport) {
  start_pending_read();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  node.send("polled");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  DWORD result = WAIT_TIMEOUT;
  while (result == WAIT_TIMEOUT && std::chrono::steady_clock::now() < until) {
    result = WaitForSingleObject(event, 0);
  }
  ASSERT_EQ(result, WAIT_OBJECT_0);
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(std::string(buffer, bytes), "polled");
}

// The layer completes an operation when a call looks at it, not on its own
// (files.h says which calls look): until then a report that came stays in
// the device and the OVERLAPPED says STATUS_PENDING.
TEST_F(OverlappedFile, AnOperationCompletesWhenACallLooksAtItNotOnItsOwn) {
  const HANDLE signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(signalled, nullptr);
  struct Look {
    const char *what;
    std::function<bool()> look; // whether the call said the read is over
  };
  const Look looks[] = {
      {"WaitForSingleObject on the event, no time", [&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }},
      {"MsgWaitForMultipleObjects on the event, no time",
       [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT) == WAIT_OBJECT_0; }},
      {"GetOverlappedResult without wait",
       [&] {
         DWORD bytes = 0;
         return GetOverlappedResult(file, &overlapped, &bytes, FALSE) && bytes == 6;
       }},
      {"WaitForSingleObject on the file, no time", [&] { return WaitForSingleObject(file, 0) == WAIT_OBJECT_0; }},
  };
  for (const Look &l : looks) {
    SCOPED_TRACE(l.what);
    start_pending_read();
    node.send("report");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A wait-any that a handle before the event satisfies looks no further.
    const HANDLE both[] = {signalled, event};
    EXPECT_EQ(MsgWaitForMultipleObjects(2, both, FALSE, 0, 0), WAIT_OBJECT_0);
    EXPECT_EQ(status_of(overlapped), status_pending);
    EXPECT_EQ(overlapped.InternalHigh, 0u);
    EXPECT_EQ(buffer[0], '\0');

    EXPECT_TRUE(l.look());
    EXPECT_EQ(status_of(overlapped), status_success);
    EXPECT_EQ(overlapped.InternalHigh, 6u);
    EXPECT_EQ(std::string(buffer, 6), "report");
    std::memset(buffer, 0, sizeof buffer);
  }
  CloseHandle(signalled);
}

// A transfer whose OVERLAPPED names something other than an event starts
// nothing: the report stays for the next read, and a bad buffer is still
// refused first.
TEST_F(OverlappedFile, AnOverlappedThatNamesNoEventStartsNothing) {
  const HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(closed, nullptr);
  CloseHandle(closed);
  node.send("kept");
  for (const HANDLE named : {closed, file, GetCurrentProcess()}) {
    OVERLAPPED other{};
    other.hEvent = named;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(file, "x", 1, nullptr, &other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(file, nullptr, sizeof buffer, nullptr, &other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  DWORD bytes = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(std::string(buffer, bytes), "kept");
}

TEST_F(OverlappedFile, WaitingReportsCompleteAtOnceOnePerRead) {
  node.send("first");
  node.send("second!");
  DWORD bytes = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(std::string(buffer, bytes), "first");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(std::string(buffer, bytes), "second!");
}

TEST_F(OverlappedFile, GetOverlappedResultWithWaitBlocksUntilTheReportArrives) {
  start_pending_read();
  std::thread device([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    node.send("late");
  });
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  device.join();
  EXPECT_EQ(std::string(buffer, bytes), "late");
}

// Windows' documentation: CancelIoEx fails with ERROR_NOT_FOUND when nothing
// of the handle (or of that OVERLAPPED) is pending; Wine returns TRUE there.
// We follow the documentation.
TEST_F(OverlappedFile, CancelAbortsThePendingReadAndLosesNothing) {
  EXPECT_FALSE(CancelIoEx(file, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_FALSE(CancelIoEx(file, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  start_pending_read();
  ASSERT_TRUE(CancelIoEx(file, &overlapped));
  DWORD bytes = 99;
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(CancelIoEx(file, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  // A report that comes after the cancel is there for the next read, which
  // completes at once: nothing is left to cancel.
  node.send("kept");
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(std::string(buffer, bytes), "kept");
  EXPECT_FALSE(CancelIoEx(file, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(OverlappedFile, CloseHandleCompletesThePendingReadAsAborted) {
  start_pending_read();
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(status_of(overlapped), status_cancelled);
  EXPECT_EQ(overlapped.InternalHigh, 0u);
  // The outcome is in the OVERLAPPED: the closed handle is not needed.
  DWORD bytes = 99;
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  file = INVALID_HANDLE_VALUE;
}

// GetOverlappedResult reads a finished operation's outcome from the
// OVERLAPPED alone: Internal holds its NTSTATUS, InternalHigh its bytes.
TEST_F(OverlappedFile, TheOverlappedHoldsStatusAndByteCount) {
  start_pending_read();
  EXPECT_EQ(status_of(overlapped), status_pending);
  node.send("twelve bytes");
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  EXPECT_EQ(status_of(overlapped), status_success);
  EXPECT_EQ(overlapped.InternalHigh, 12u);
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(nullptr, &overlapped, &bytes, FALSE));
  EXPECT_EQ(bytes, 12u);
}

// Whatever the handle, an OVERLAPPED that is over gives its own outcome.
TEST(Overlapped, GetOverlappedResultOfAFinishedOperationNeedsNoHandle) {
  struct Case {
    DWORD status;
    ULONG_PTR count;
    BOOL result;
    DWORD error; // when the result is FALSE
  };
  const Case cases[] = {
      {status_success, 7, TRUE, 0},
      {status_end_of_file, 0, FALSE, ERROR_HANDLE_EOF},
      {status_cancelled, 3, FALSE, ERROR_OPERATION_ABORTED},
  };
  for (const Case &c : cases) {
    OVERLAPPED done{};
    done.Internal = c.status;
    done.InternalHigh = c.count;
    DWORD bytes = 99;
    EXPECT_EQ(GetOverlappedResult(INVALID_HANDLE_VALUE, &done, &bytes, TRUE), c.result) << c.status;
    EXPECT_EQ(bytes, c.count) << c.status;
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error) << c.status;
    }
  }
}

TEST_F(OverlappedFile, DeviceGoneCompletesWithAnErrorAndDoesNotSpin) {
  start_pending_read();
  node.unplug();
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

  // Further transfers fail at once, without signalling anything.
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(WriteFile(file, "x", 1, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

  // The hung-up node wakes nobody: a wait sleeps its whole time.
  const double cpu_before = thread_cpu_ms();
  EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
  EXPECT_LT(thread_cpu_ms() - cpu_before, 20.0);
}

TEST_F(OverlappedFile, PendingWriteCompletesWhenTheDeviceDrains) {
  const std::string report(1024, 'w');
  DWORD bytes = 0;
  int sent_at_once = 0;
  while (WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &bytes, &overlapped)) {
    ASSERT_EQ(bytes, report.size());
    ASSERT_LT(++sent_at_once, 100000);
  }
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(node.receive(), report);
  }
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(bytes, report.size());
}

TEST(RegularFiles, OverlappedTransfersUseTheOffsetOfTheirOverlapped) {
  PacketNode dir;
  dir.add_file("data", "0123456789");
  HANDLE file = open_path(dir.root() + "/data");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD bytes = 0;
  OVERLAPPED at_3{};
  at_3.Offset = 3;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &at_3));
  EXPECT_EQ(std::string(buffer, bytes), "3456");
  OVERLAPPED at_8{};
  at_8.Offset = 8;
  ASSERT_TRUE(WriteFile(file, "xyz", 3, &bytes, &at_8));
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &at_8));
  EXPECT_EQ(std::string(buffer, bytes), "xyz");
  OVERLAPPED at_end{};
  at_end.Offset = 11;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &bytes, &at_end));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseHandle(file);
}

TEST(RegularFiles, ASynchronousHandleReadsAtTheOffsetOfAnOverlappedAndAtTheEndReadsNothing) {
  PacketNode dir;
  dir.add_file("data", "0123456789");
  HANDLE file = CreateFileA((dir.root() + "/data").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD bytes = 0;
  OVERLAPPED at_3{};
  at_3.Offset = 3;
  ASSERT_TRUE(ReadFile(file, buffer, 4, &bytes, &at_3));
  EXPECT_EQ(std::string(buffer, bytes), "3456");
  EXPECT_EQ(at_3.InternalHigh, 4u);
  // The file pointer of a synchronous handle follows the transfer.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, nullptr));
  EXPECT_EQ(std::string(buffer, bytes), "789");
  // At the end a synchronous read succeeds with nothing.
  bytes = 99;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, nullptr));
  EXPECT_EQ(bytes, 0u);
  OVERLAPPED at_1{};
  at_1.Offset = 1;
  ASSERT_TRUE(WriteFile(file, "ab", 2, &bytes, &at_1));
  OVERLAPPED at_0{};
  ASSERT_TRUE(ReadFile(file, buffer, 4, &bytes, &at_0));
  EXPECT_EQ(std::string(buffer, bytes), "0ab3");
  CloseHandle(file);
}

TEST(Pipes, AWriteWithoutAReaderFailsInsteadOfRaisingSigpipe) {
  PacketNode dir;
  const std::string fifo = dir.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  HANDLE file = CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped{};
  DWORD bytes = 0;
  EXPECT_TRUE(WriteFile(file, "ab", 2, &bytes, &overlapped));
  EXPECT_EQ(bytes, 2u);
  close(reader);
  EXPECT_FALSE(WriteFile(file, "cd", 2, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(file);
}

// open() fails with ENXIO both on a socket and on a FIFO without a reader:
// only the socket is connected to.
TEST(DeviceNodes, ASocketNobodyServesIsNotThereAndAFifoWithoutAReaderIsNotConnected) {
  PacketNode dir;
  const std::string socket_path = dir.root() + "/unserved";
  const int listener = kotest::listen_unix(socket_path, SOCK_SEQPACKET, 1);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  close(listener);
  EXPECT_EQ(open_path(socket_path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const std::string fifo = dir.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

std::string interface_path(const std::string &ids, const std::string &node) {
  return "\\\\?\\hid#" + ids + "#" + node + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

TEST(FileNames, DeviceAndInterfacePathsMapUnderTheDeviceRoot) {
  kotest::HidFixture fixture;
  fixture.add_hid(4, {.interface_number = 2, .descriptor = kotest::vendor_descriptor(8, 8)});
  struct Case {
    std::string name;
    DWORD error; // ERROR_SUCCESS: opens
  };
  const Case cases[] = {
      {interface_path("vid_28de&pid_1142&mi_02", "hidraw4"), ERROR_SUCCESS},
      {"\\\\?\\HID#VID_28DE&PID_1142&MI_02#HIDRAW4#{4D1E55B2-F16F-11CF-88CB-001111000030}", ERROR_SUCCESS},
      {"\\\\.\\hidraw4", ERROR_SUCCESS},
      {fixture.root() + "/dev/hidraw4", ERROR_SUCCESS},
      {"\\\\.\\hidraw9", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\../dev/hidraw4", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\..", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\sub/hidraw4", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\sub\\hidraw4", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\hid..raw4", ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1142&mi_02", "../../dev/hidraw4"), ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1142&mi_02", "hidraw"), ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1142&mi_02", "hidraw4x"), ERROR_FILE_NOT_FOUND},
      {"\\\\?\\hid#vid_28de&pid_1142", ERROR_FILE_NOT_FOUND},
      // Paths of another device than the one behind the node now: stale.
      {interface_path("vid_1234&pid_5678&mi_03", "hidraw4"), ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1142&mi_03", "hidraw4"), ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1142", "hidraw4"), ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1143&mi_02", "hidraw4"), ERROR_FILE_NOT_FOUND},
      {interface_path("vid_28de&pid_1142&mi_02", "hidraw4").replace(4, 3, "usb"), ERROR_FILE_NOT_FOUND},
      {"\\\\?\\hid#vid_28de&pid_1142&mi_02#hidraw4#{00000000-0000-0000-0000-000000000000}", ERROR_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SetLastError(ERROR_SUCCESS);
    HANDLE file = open_path(c.name);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
  }
  // A node that sysfs no longer describes has no interface path.
  std::filesystem::remove(fixture.root() + "/sys/class/hidraw/hidraw4");
  EXPECT_EQ(open_path(cases[0].name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FileNames, ShareModesAreCheckedAmongOpenHandles) {
  PacketNode node;
  HANDLE exclusive = open_path(node.path(), 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_path(node.path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(exclusive);

  HANDLE first = open_path(node.path());
  HANDLE second = open_path(node.path());
  EXPECT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_path(node.path(), FILE_SHARE_READ), INVALID_HANDLE_VALUE) << "the others write";
  CloseHandle(first);
  CloseHandle(second);
}

// Every name that reaches a hidraw node: its interface path, its device
// name, its file name.
std::vector<std::string> names_of_hidraw(const kotest::HidFixture &fixture, unsigned node, int interface_number) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "vid_28de&pid_1142&mi_%02x", static_cast<unsigned>(interface_number));
  const std::string hidraw = "hidraw" + std::to_string(node);
  return {interface_path(ids, hidraw), "\\\\.\\" + hidraw, fixture.root() + "/dev/" + hidraw};
}

TEST(HidNodes, ReportsOfDevicesWithoutReportIdsGetIdZeroInFrontWhateverNameOpenedThem) {
  struct Case {
    const char *what;
    std::vector<uint8_t> descriptor;
    bool id_zero_added;
  };
  const Case cases[] = {
      {"no report ids", {0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xc0}, true},
      {"report id 1", {0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02, 0xc0},
       false},
      {"0x85 inside a long item", {0xfe, 0x02, 0x10, 0x85, 0x01, 0xc0}, true},
      {"0x85 as item data", {0x26, 0x85, 0x00, 0xc0}, true},
      {"no descriptor at all", {}, true},
  };
  for (const Case &c : cases) {
    kotest::HidFixture fixture;
    kotest::HidDevice &device = fixture.add_hid(5, {.descriptor = c.descriptor});
    for (const std::string &name : names_of_hidraw(fixture, 5, 0)) {
      SCOPED_TRACE(std::string(c.what) + ", " + name);
      HANDLE file = open_path(name);
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
      // A payload whose first byte is 0 keeps it: the id comes in front.
      const uint8_t report[] = {c.id_zero_added ? uint8_t{0} : uint8_t{1}, 0xAA, 0x02, 0x03};
      ASSERT_TRUE(device.send(report));
      char buffer[8] = {};
      DWORD bytes = 0;
      OVERLAPPED overlapped{};
      ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
      const std::string got(buffer, bytes);
      const std::string sent(reinterpret_cast<const char *>(report), sizeof report);
      EXPECT_EQ(got, c.id_zero_added ? std::string(1, '\0') + sent : sent);
      // Writes carry the report id byte through, as hidraw takes it.
      ASSERT_TRUE(WriteFile(file, "\0\x07", 2, &bytes, &overlapped));
      EXPECT_EQ(device.receive(), (std::vector<uint8_t>{0, 7}));
      CloseHandle(file);
    }
  }
}

TEST(HidNodes, KeyboardAndMouseCollectionsAreRefusedWhateverTheName) {
  kotest::HidFixture fixture;
  // Usage page Generic Desktop, usage keyboard (6) or mouse (2), one 8-byte input report.
  const auto collection = [](uint8_t usage) {
    return std::vector<uint8_t>{0x05, 0x01, 0x09, usage, 0xa1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xc0};
  };
  kotest::HidDevice &keyboard = fixture.add_hid(0, {.interface_number = 0, .descriptor = collection(6)});
  kotest::HidDevice &mouse = fixture.add_hid(1, {.interface_number = 1, .descriptor = collection(2)});
  for (unsigned node : {0u, 1u}) {
    for (const std::string &name : names_of_hidraw(fixture, node, static_cast<int>(node))) {
      EXPECT_EQ(open_path(name), INVALID_HANDLE_VALUE) << name;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << name;
    }
  }
  EXPECT_FALSE(keyboard.connected());
  EXPECT_FALSE(mouse.connected());
}

// As hidclass does, a read must have room for a whole input report; a
// shorter one fails and leaves the report for the next read.
TEST(HidNodes, AReadShorterThanTheInputReportFailsAndTakesNothing) {
  kotest::HidFixture fixture;
  kotest::HidDevice &device = fixture.add_hid(0, {.descriptor = kotest::vendor_descriptor(8, 0)});
  HANDLE file = open_path(names_of_hidraw(fixture, 0, 0)[0]);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const uint8_t report[] = {0, 0xAA, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(device.send(report));
  char buffer[16] = {};
  DWORD bytes = 99;
  OVERLAPPED overlapped{};
  // InputReportByteLength is 9: the payload and the report id.
  EXPECT_FALSE(ReadFile(file, buffer, 8, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  EXPECT_EQ(bytes, 0u);
  ASSERT_TRUE(ReadFile(file, buffer, 9, &bytes, &overlapped));
  EXPECT_EQ(std::string(buffer, bytes), std::string(1, '\0') + std::string(reinterpret_cast<const char *>(report), 8));
  CloseHandle(file);
}

// As hidclass gives them: every read is one report of the input report
// length, a short one zero-filled and a long one cut, on packet nodes (which
// tell a report's real length) and on nodes read as hidraw is, into a buffer
// of just that length or of room for the longest report. Each handle reports
// its first cut report, and only that one.
TEST(HidNodes, EveryReportIsReadAsOneWholeInputReport) {
  struct Kind {
    const char *what;
    uint8_t report_id;
    bool stream;
  };
  const Kind kinds[] = {{"unnumbered packets", 0, false}, {"numbered packets", 3, false},
                        {"unnumbered stream", 0, true}, {"numbered stream", 3, true}};
  // What the device sends, the id byte counted when reports are numbered:
  // short, exact, long, far too long (only a packet keeps that one whole),
  // long again.
  constexpr size_t input_length = 17; // 16 bytes and the id
  constexpr size_t cut_at = 200;
  for (const Kind &kind : kinds) {
    kotest::HidFixture fixture;
    kotest::HidDevice &device =
        fixture.add_hid(0, {.descriptor = kotest::vendor_descriptor(16, 0, kind.report_id), .stream = kind.stream});
    const size_t exact = kind.report_id != 0 ? input_length : input_length - 1;
    std::vector<size_t> lengths{3, exact, cut_at};
    if (!kind.stream) {
      lengths.push_back(65536);
    }
    lengths.push_back(cut_at + 1);
    for (const DWORD room : {DWORD{input_length}, DWORD{32768}}) {
      SCOPED_TRACE(std::string(kind.what) + ", room " + std::to_string(room));
      HANDLE file = open_path(names_of_hidraw(fixture, 0, 0)[0]);
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
      // An empty packet is no report: the HID core drops empty ones.
      if (!kind.stream) {
        ASSERT_TRUE(device.send({}));
      }
      const std::string out = stderr_of([&] {
        for (const size_t length : lengths) {
          SCOPED_TRACE("report of " + std::to_string(length));
          std::vector<uint8_t> report(length);
          for (size_t i = 0; i < length; ++i) {
            report[i] = static_cast<uint8_t>(i + 1);
          }
          if (kind.report_id != 0) {
            report[0] = kind.report_id;
          }
          ASSERT_TRUE(device.send(report));
          // Element by element: GCC's -O2 overread check misreads a vector insert here.
          std::vector<uint8_t> expected(input_length, 0);
          const size_t lead = kind.report_id != 0 ? 0 : 1;
          for (size_t i = 0; i < std::min(length, exact); ++i) {
            expected[lead + i] = report[i];
          }
          std::vector<uint8_t> buffer(room, 0xEE);
          OVERLAPPED overlapped{};
          DWORD bytes = 0;
          ASSERT_TRUE(ReadFile(file, buffer.data(), room, &bytes, &overlapped)) << GetLastError();
          buffer.resize(bytes);
          EXPECT_EQ(buffer, expected);
        }
      });
      const size_t sent = kind.report_id != 0 ? cut_at : cut_at + 1;
      EXPECT_EQ(message_of(out), "take_report: " + fixture.root() + "/dev/hidraw0: a report of " +
                                     std::to_string(sent) +
                                     " bytes cut to the input report length, 17; later ones of this handle are "
                                     "cut without a word\n");
      CloseHandle(file);
    }
  }
}

TEST(Kernel32, CancelIoExIsFoundByNameWhateverTheCase) {
  for (const char *name : {"KERNEL32", "kernel32.dll", "Kernel32.DLL"}) {
    HMODULE module = GetModuleHandleA(name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(reinterpret_cast<void (*)(void)>(GetProcAddress(module, "CancelIoEx")),
              reinterpret_cast<void (*)(void)>(&CancelIoEx));
  }
  EXPECT_EQ(GetProcAddress(GetModuleHandleA("kernel32"), "CancelIo"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

} // namespace
