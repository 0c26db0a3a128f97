// The overlapped device table's refusals, on plain files: Win32 behaviour
// alone, on our layer and under Wine alike.
#include <windows.h>

#include <koinput/async.h>
#include <koinput/kopoll.h>

#include "common/windows/async_slot.hpp"
#include "io/loop_ticker.hpp"
#include "support/reports.hpp"
#include "support/system_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Opens the path unreported and then reported: both refused, the first
// silently. Gives the second one's report without its prefix.
std::string refused_open_report(const std::string &path) {
  CaptureStderr();
  EXPECT_EQ(async_open_path(path.c_str(), 0), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  EXPECT_EQ(async_open_path(path.c_str(), 1), -1);
  const std::string report = GetCapturedStderr();
  EXPECT_TRUE(report.starts_with("src/common/windows/async:")) << report;
  return message_of(report);
}

int on_read(int, const void *, int) { return 0; }
int on_write(int, int) { return 0; }
int on_close(int) { return 0; }

// A file of its own in the system's temporary folder, opened as a device.
class AsyncFile : public ::testing::Test {
protected:
  void SetUp() override {
    // Named at random: other runs of these tests may share the folder.
    path = (std::filesystem::temp_directory_path() / ("koinput-async-" + std::to_string(std::random_device{}())))
               .string();
    std::ofstream(path) << "contents";
    device = async_open_path(path.c_str(), 1);
    ASSERT_GE(device, 0);
  }
  void TearDown() override {
    if (device >= 0 && async_slot(device)->handle != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(async_close(device), 0);
    }
    std::filesystem::remove(path);
  }
  std::string path;
  int device = -1;
};

TEST_F(AsyncFile, SamePathTwiceIsRefusedAndTheFirstStaysOpen) {
  EXPECT_EQ(refused_open_report(path), "add_device " + path + ": device already opened\n");
  char buffer[8];
  EXPECT_EQ(async_read_timeout(device, buffer, 8, 1000), 8);
  EXPECT_EQ(std::string(buffer, 8), "contents");
}

TEST_F(AsyncFile, MissingBuffersAreRefused) {
  char buffer[4];
  for (const auto &[what, operation] :
       {std::pair<const char *, std::function<int()>>{"async_write", [this] { return async_write(device, nullptr, 4); }},
        {"async_write_timeout", [this] { return async_write_timeout(device, nullptr, 4, 10); }},
        {"async_read_timeout", [this] { return async_read_timeout(device, nullptr, 4, 10); }}}) {
    CaptureStderr();
    EXPECT_EQ(operation(), -1) << what;
    EXPECT_EQ(message_of(GetCapturedStderr()), std::string(what) + ": the buffer is NULL\n");
  }
  EXPECT_EQ(async_slot(device)->write_queue_count, 0u);
  EXPECT_EQ(async_read_timeout(device, buffer, 0, 10), 0) << "nothing asked, nothing read";
}

TEST_F(AsyncFile, NoPathOpensNothingQuietlyAndNoRegisterFunctionIsRefused) {
  CaptureStderr();
  EXPECT_EQ(async_open_path(nullptr, 1), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(async_set_read_size(device, 8), 0);
  CaptureStderr();
  EXPECT_EQ(async_register(device, 42, on_read, on_write, on_close, nullptr), -1);
  EXPECT_EQ(message_of(GetCapturedStderr()), "async_register: fp_register is NULL\n");
  EXPECT_EQ(async_slot(device)->fp_read, nullptr);
}

// A reader that would never hear from its device is refused: the loop keeps
// nothing of it, and the device stays open for a correct registration or a
// read with a time-out.
TEST_F(AsyncFile, AReaderWhoseRegistrationCannotCompleteIsRefusedAndLeavesNothingInTheLoop) {
  const int room = kotest::loop_room();
  ASSERT_GE(room, 2);
  std::vector<HANDLE> taken;
  const auto take_loop_but = [&](int left) {
    for (int i = room; i > left; --i) {
      taken.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
      ASSERT_EQ(kopoll_register_handle(taken.back(), i, [](int) { return 0; }, nullptr, on_close), 0);
    }
  };
  const struct {
    const char *what;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"no read size", [] {}, "start_overlapped_read: the read buffer is NULL\n"},
      {"a read size of 0",
       [this] {
         ASSERT_EQ(async_set_read_size(device, 8), 0);
         ASSERT_EQ(async_set_read_size(device, 0), 0);
       },
       "start_overlapped_read: the read size is 0\n"},
      // The read event takes the last slot; the write event finds none.
      {"no room for the write event",
       [&] {
         ASSERT_EQ(async_set_read_size(device, 8), 0);
         take_loop_but(1);
       },
       "kopoll_register_handle: no slot available\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const int room_before = kotest::loop_room();
    CaptureStderr();
    EXPECT_EQ(async_register(device, 42, on_read, on_write, on_close, kopoll_register_handle), -1);
    EXPECT_EQ(message_of(GetCapturedStderr()), c.message);
    EXPECT_EQ(kotest::loop_room(), room_before);
    EXPECT_EQ(async_slot(device)->fp_read, nullptr);
  }
  for (HANDLE event : taken) {
    kopoll_remove_handle(event);
    CloseHandle(event);
  }
  EXPECT_EQ(kotest::loop_room(), room);
  char buffer[8];
  EXPECT_EQ(async_read_timeout(device, buffer, 8, 1000), 8);
  EXPECT_EQ(std::string(buffer, 8), "contents");
  EXPECT_EQ(async_register(device, 42, on_read, on_write, on_close, kopoll_register_handle), 0);
  EXPECT_EQ(kotest::loop_room(), room - 2);
}

// Without a reader the device is registered for writes alone: no read size,
// and only its write event in the loop.
TEST_F(AsyncFile, AWriterNeedsNoReadSize) {
  const int room = kotest::loop_room();
  CaptureStderr();
  EXPECT_EQ(async_register(device, 42, nullptr, on_write, on_close, kopoll_register_handle), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(kotest::loop_room(), room - 1);
  // Done at once, or pending (Windows may take a file write either way).
  EXPECT_GE(async_write(device, "w", 1), 0);
}

TEST(AsyncTable, APathThatIsNotThereIsReportedOnlyWhenAskedTo) {
  // A file missing from a folder that is there: ERROR_FILE_NOT_FOUND on both
  // systems. (A missing folder is ERROR_PATH_NOT_FOUND on Windows and Wine
  // but ERROR_FILE_NOT_FOUND on our layer, which does not tell them apart.)
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("koinput-async-missing-" + std::to_string(std::random_device{}())))
          .string();
  EXPECT_EQ(refused_open_report(missing), "async_open_path: CreateFile failed with error: " + system_text(ERROR_FILE_NOT_FOUND) + "\n");
}

TEST(AsyncTable, IdsOutsideTheTableOrOfFreeSlotsAreReported) {
  char buffer[4];
  const std::pair<const char *, std::function<int(int)>> operations[] = {
      {"async_set_read_size", [](int d) { return async_set_read_size(d, 4); }},
      {"async_register", [](int d) { return async_register(d, 0, on_read, on_write, on_close, kopoll_register_handle); }},
      {"async_write", [](int d) { return async_write(d, "x", 1); }},
      {"async_read_timeout", [&](int d) { return async_read_timeout(d, buffer, 4, 1); }},
      {"async_write_timeout", [](int d) { return async_write_timeout(d, "x", 1, 1); }},
      {"async_close", [](int d) { return async_close(d); }},
  };
  for (const auto &[name, operation] : operations) {
    for (const auto &[id, message] : {std::pair{-1, "invalid device (-1)\n"}, std::pair{256, "invalid device (256)\n"},
                                      std::pair{5, "no such device (5)\n"}}) {
      CaptureStderr();
      EXPECT_EQ(operation(id), -1);
      const std::string report = GetCapturedStderr();
      EXPECT_TRUE(report.starts_with("src/common/windows/async:")) << report;
      // The operation that was called is named, not the check behind it.
      EXPECT_EQ(message_of(report), std::string(name) + ": " + message) << report;
    }
  }
}

} // namespace
