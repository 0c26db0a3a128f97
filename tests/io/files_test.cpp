// Overlapped files of the Win32 layer, on socket nodes that the tests serve.
#include <windows.h>

#include <koplatform.h>

#include "io/overlapped_file.hpp"
#include "io/packet_node.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

using kotest::PacketNode;

// Drives overlapped reads and writes through their whole life: completion at once or later,
// cancelling, closing and loss of the device. Most of it runs on a PacketNode, a socket node on
// which the test plays the device: the handle is opened first, the test accepts the connection,
// and then reports pass between node and file. The event and the OVERLAPPED of the fixture are
// shared by successive transfers, so the tests also check when the event is set and when it is
// not. The remaining tests cover regular files, FIFOs, the mapping of device names, share modes,
// the report id byte of HID nodes and the lookup of CancelIoEx by name.
constexpr ULONG_PTR status_pending = 0x103;

// Opens for reading and writing, and shares both unless told otherwise, so that a test about
// something else does not meet a sharing violation. The caller closes the handle.
HANDLE open_path(const std::string &path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

// Counts only the time the calling thread spent running. A thread asleep in a wait adds almost
// nothing, while one that polls in a loop adds about as much as the clock on the wall. For
// example, 2 s and 500000000 ns give 2500 ms.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class OverlappedFile : public kotest::WithOverlappedFile {
protected:
  // The open makes the connection that accept_peer then takes, so the order matters. After it the
  // node can send and receive.
  void SetUp() override {
    open(node.path());
    node.accept_peer();
  }

  PacketNode node;
};

// Before the report comes, both ways of asking must say "not yet" without blocking:
// GetOverlappedResult without a wait and a wait of 0 ms. Afterwards the wait is what finds the
// report and completes the read.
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

// Both reports are queued before the first read. A read must stop at the end of one report, so
// "first" comes back alone and "second!" stays for the next read.
TEST_F(OverlappedFile, WaitingReportsCompleteAtOnceOnePerRead) {
  node.send("first");
  node.send("second!");
  DWORD bytes = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(std::string(buffer, bytes), "first");
  // A read that completes at once sets the event just as a pending one does later, so callers may
  // wait on it in either case.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // No byte count is asked for here; it is fetched from the OVERLAPPED afterwards.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(std::string(buffer, bytes), "second!");
}

TEST_F(OverlappedFile, GetOverlappedResultWithWaitBlocksUntilTheReportArrives) {
  start_pending_read();
  // The report is sent from a second thread because this one is blocked in GetOverlappedResult
  // until it arrives.
  std::thread device([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    node.send("late");
  });
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  device.join();
  EXPECT_EQ(std::string(buffer, bytes), "late");
}

TEST_F(OverlappedFile, CancelAbortsThePendingReadAndLosesNothing) {
  // Nothing has been started on this OVERLAPPED yet, so there is nothing to cancel.
  EXPECT_FALSE(CancelIoEx(file, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  start_pending_read();
  ASSERT_TRUE(CancelIoEx(file, &overlapped));
  DWORD bytes = 99;
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  // The aborted read has set the event, and GetOverlappedResult left it set although it was
  // allowed to wait: the read was already complete. The wait here consumes it.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // A completed read is no longer pending, so cancelling twice finds nothing the second time.
  EXPECT_FALSE(CancelIoEx(file, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  // A report that comes after the cancel is there for the next read.
  node.send("kept");
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(std::string(buffer, bytes), "kept");
}

// A caller may be waiting on the event when the handle is closed. The close must therefore finish
// the read itself: it sets the event, replaces the pending status in Internal and leaves a count
// of 0. The OVERLAPPED has to outlive the CloseHandle call for this.
TEST_F(OverlappedFile, CloseHandleCompletesThePendingReadAsAborted) {
  start_pending_read();
  ASSERT_TRUE(CloseHandle(file));
  file = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_NE(overlapped.Internal, status_pending);
  EXPECT_EQ(overlapped.InternalHigh, 0u);
  // file is INVALID_HANDLE_VALUE by now, so the error is about the handle, not about the aborted
  // read.
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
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
  // Fills the queue towards the device, which reads nothing yet, until a write can no longer
  // complete at once. Each write that succeeds must have taken the whole report. The upper bound
  // ends the test if the queue never fills.
  while (WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &bytes, &overlapped)) {
    ASSERT_EQ(bytes, report.size());
    ASSERT_LT(++sent_at_once, 100000);
  }
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The writes that completed at once used the same event. It must be clear once a write is
  // pending, or this wait would take an old completion for the new one.
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  // Taking reports out makes room for the pending write. Each one must come out whole, at its full
  // 1024 bytes.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(node.receive(), report);
  }
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(bytes, report.size());
}

// The position comes from the OVERLAPPED, not from a file pointer: offset 3 with a 4-byte buffer
// gives "3456" of "0123456789".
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
  // Writing 3 bytes at offset 8 replaces "89" and makes the file 11 bytes long. The read at 8 then
  // gets 3 bytes, fewer than the buffer holds, and a read at 11 starts exactly at the end and
  // fails with ERROR_HANDLE_EOF.
  ASSERT_TRUE(WriteFile(file, "xyz", 3, &bytes, &at_8));
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &at_8));
  EXPECT_EQ(std::string(buffer, bytes), "xyz");
  OVERLAPPED at_end{};
  at_end.Offset = 11;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &bytes, &at_end));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseHandle(file);
}

TEST(Pipes, AWriteWithoutAReaderFailsInsteadOfRaisingSigpipe) {
  PacketNode dir;
  const std::string fifo = dir.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to exist before the write side is opened. O_NONBLOCK lets this open return
  // without a writer; a blocking one would hang the test.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  HANDLE file = CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped{};
  DWORD bytes = 0;
  EXPECT_TRUE(WriteFile(file, "ab", 2, &bytes, &overlapped));
  EXPECT_EQ(bytes, 2u);
  // With the last reader gone, a plain write would raise SIGPIPE, which by default ends the whole
  // test process.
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
  // Closing the listener leaves the socket's name in the file system. The path still exists, but a
  // connection to it is refused.
  close(listener);
  EXPECT_EQ(open_path(socket_path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const std::string fifo = dir.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST(FileNames, DeviceAndInterfacePathsMapUnderTheDeviceRoot) {
  PacketNode node("dev/hidraw4");
  platform_set_device_root(node.root().c_str());
  struct Case {
    std::string name;
    DWORD error; // ERROR_SUCCESS: opens
  };
  const Case cases[] = {
      {"\\\\?\\hid#vid_28de&pid_1142&mi_02#hidraw4#{4d1e55b2-f16f-11cf-88cb-001111000030}", ERROR_SUCCESS},
      {"\\\\?\\HID#VID_28DE&PID_1142&MI_02#HIDRAW4#{4D1E55B2-F16F-11CF-88CB-001111000030}", ERROR_SUCCESS},
      {"\\\\.\\hidraw4", ERROR_SUCCESS},
      {node.path(), ERROR_SUCCESS},
      {"\\\\.\\hidraw9", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\../dev/hidraw4", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\..", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\sub/hidraw4", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\sub\\hidraw4", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\hid..raw4", ERROR_FILE_NOT_FOUND},
      {"\\\\?\\hid#vid_28de&pid_1142#../../dev/hidraw4#{4d1e55b2-f16f-11cf-88cb-001111000030}", ERROR_FILE_NOT_FOUND},
      {"\\\\?\\hid#vid_28de&pid_1142#hidraw#{4d1e55b2-f16f-11cf-88cb-001111000030}", ERROR_FILE_NOT_FOUND},
      {"\\\\?\\hid#vid_28de&pid_1142#hidraw4x#{4d1e55b2-f16f-11cf-88cb-001111000030}", ERROR_FILE_NOT_FOUND},
      {"\\\\?\\hid#vid_28de&pid_1142", ERROR_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    // The last error is checked for the names that open too: a successful open must leave it at
    // ERROR_SUCCESS.
    SetLastError(ERROR_SUCCESS);
    HANDLE file = open_path(c.name);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
  }
  // The device root outlives this test, so it is reset for the tests that follow.
  platform_set_device_root(nullptr);
}

// Sharing is judged in both directions: a new open must be allowed by the handles already there,
// and must itself allow the access they have.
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
  // This open shares reading only, but the two open handles have write access, so it is refused
  // although they would admit it.
  EXPECT_EQ(open_path(node.path(), FILE_SHARE_READ), INVALID_HANDLE_VALUE) << "the others write";
  CloseHandle(first);
  CloseHandle(second);
}

// A 0x85 byte marks a report id only where an item starts. Two cases hide that byte in a long item
// and in item data, so a plain search for it would go wrong; the items have to be walked one by
// one. Without a descriptor the device counts as having no report ids.
TEST(HidNodes, ReportsOfDevicesWithoutReportIdsGetIdZeroInFront) {
  struct Case {
    const char *what;
    std::string descriptor;
    bool id_zero_added;
  };
  const Case cases[] = {
      {"no report ids", std::string("\x05\x01\x09\x05\xa1\x01\x75\x08\x95\x04\x81\x02\xc0", 13), true},
      {"report id 1", std::string("\x05\x01\x09\x05\xa1\x01\x85\x01\x75\x08\x95\x04\x81\x02\xc0", 15), false},
      {"0x85 inside a long item", std::string("\xfe\x02\x10\x85\x01\xc0", 6), true},
      {"0x85 as item data", std::string("\x26\x85\x00\xc0", 4), true},
      {"no descriptor at all", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PacketNode node("dev/hidraw5");
    if (!c.descriptor.empty()) {
      node.add_file("sys/class/hidraw/hidraw5/device/report_descriptor", c.descriptor);
    }
    platform_set_device_root(node.root().c_str());
    HANDLE file = open_path("\\\\?\\hid#vid_28de&pid_1142&mi_00#hidraw5#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    // Reset straight after the open, before the check that could leave the test. The transfers
    // below run without the root, so whatever depends on it must be settled by the open.
    platform_set_device_root(nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    node.accept_peer();

    node.send("\x01\x02\x03");
    char buffer[8] = {};
    DWORD bytes = 0;
    OVERLAPPED overlapped{};
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
    // The 3 bytes sent come back as 4 when the zero is added. The explicit length is needed
    // because a string built from a literal alone would end at that leading zero.
    EXPECT_EQ(std::string(buffer, bytes), c.id_zero_added ? std::string("\0\x01\x02\x03", 4) : "\x01\x02\x03");
    // Writes carry the report id byte through, as hidraw takes it.
    ASSERT_TRUE(WriteFile(file, "\0\x07", 2, &bytes, &overlapped));
    EXPECT_EQ(node.receive(), std::string("\0\x07", 2));
    CloseHandle(file);
  }
}

TEST(Kernel32, CancelIoExIsFoundByNameWhateverTheCase) {
  for (const char *name : {"KERNEL32", "kernel32.dll", "Kernel32.DLL"}) {
    HMODULE module = GetModuleHandleA(name);
    ASSERT_NE(module, nullptr) << name;
    // Both sides are cast to one function pointer type so that the addresses can be compared.
    EXPECT_EQ(reinterpret_cast<void (*)(void)>(GetProcAddress(module, "CancelIoEx")),
              reinterpret_cast<void (*)(void)>(&CancelIoEx));
  }
  // "CancelIo" is only the beginning of a name that is found, so the lookup must compare whole
  // names.
  EXPECT_EQ(GetProcAddress(GetModuleHandleA("kernel32"), "CancelIo"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

} // namespace
