// A test fixture base that owns one overlapped file handle and an OVERLAPPED
// with an auto-reset event of its own, both closed at the end.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace kotest {

class WithOverlappedFile : public ::testing::Test {
protected:
  WithOverlappedFile() { overlapped.hEvent = event; }
  void TearDown() override {
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
    }
    CloseHandle(event);
  }

  // Opens `name` for reading and writing, overlapped.
  void open(const std::string &name, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
  }

  // Starts a read of `count` bytes that must go pending.
  void start_pending_read(DWORD count = sizeof(buffer)) {
    ASSERT_FALSE(ReadFile(file, buffer, count, nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }

  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  char buffer[64] = {};
};

} // namespace kotest
