// GetOverlappedResult and the transfer calls' refusals, as Windows has them:
// on OVERLAPPED records filled by hand and on a regular file.
#include <windows.h>

#include "platform/event_handle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

constexpr ULONG_PTR status_pending = 0x103;

// Windows waits on the event and then takes the outcome from Internal, in
// which STATUS_PENDING is no error: the call succeeds with InternalHigh.
// Without a wait a pending Internal is all there is to see.
TEST(GetOverlappedResult, AWaitOnASignalledEventTakesTheOverlappedAsItIs) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    EventHandle event(manual, true);
    OVERLAPPED overlapped{};
    overlapped.Internal = status_pending;
    overlapped.InternalHigh = 5;
    overlapped.hEvent = event;
    DWORD bytes = 99;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetOverlappedResult(INVALID_HANDLE_VALUE, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // That look consumed nothing; this test consumes an auto-reset event,
    // which is set again.
    EXPECT_TRUE(is_signalled(event));
    if (!manual) {
      ASSERT_TRUE(SetEvent(event));
    }
    bytes = 99;
    EXPECT_TRUE(GetOverlappedResult(INVALID_HANDLE_VALUE, &overlapped, &bytes, TRUE)) << GetLastError();
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(overlapped.Internal, status_pending);
    // The wait was a wait: it consumed an auto-reset event.
    EXPECT_EQ(is_signalled(event), manual);
  }
}

// A regular file of the test's own, removed at the end.
class ScratchFile : public ::testing::Test {
protected:
  void SetUp() override {
    std::ofstream(path, std::ios::binary) << "kept";
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  void TearDown() override { std::filesystem::remove(path); }

  HANDLE open(DWORD flags) const {
    return CreateFileA(path.string().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  }
  std::string contents() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("koinput-overlapped-" + std::to_string(std::random_device{}()));
};

// Windows refuses a write from no buffer as an invalid user buffer; nothing
// is written.
TEST_F(ScratchFile, AWriteFromNoBufferIsAnInvalidUserBufferAndWritesNothing) {
  for (const DWORD flags : {DWORD{0}, DWORD{FILE_FLAG_OVERLAPPED}}) {
    SCOPED_TRACE(flags != 0 ? "overlapped handle" : "synchronous handle");
    HANDLE file = open(flags);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED overlapped{};
    DWORD bytes = 99;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(WriteFile(file, nullptr, 4, &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(bytes, 0u);
    if (flags == 0) {
      SetLastError(ERROR_SUCCESS);
      EXPECT_FALSE(WriteFile(file, nullptr, 4, &bytes, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
      // No byte asked for: there is nothing to refuse.
      EXPECT_TRUE(WriteFile(file, nullptr, 0, &bytes, nullptr)) << GetLastError();
    }
    CloseHandle(file);
  }
  EXPECT_EQ(contents(), "kept");
}

} // namespace
