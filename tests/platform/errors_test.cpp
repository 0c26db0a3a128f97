// Last errors and their texts.
#include <windows.h>

#include "platform/linux/errors.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_NOT_FOUND);
  });
  other.join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMapsToWin32Codes) {
  struct Case {
    int err;
    DWORD code;
  };
  constexpr Case cases[] = {{ENOENT, ERROR_FILE_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
                            {EBADF, ERROR_INVALID_HANDLE},   {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
                            {EIO, ERROR_GEN_FAILURE},        {ECONNRESET, static_cast<DWORD>(WSAECONNRESET)},
                            {12345, ERROR_GEN_FAILURE}};
  for (const Case &c : cases) {
    EXPECT_EQ(koplatform::error_from_errno(c.err), c.code) << c.err;
  }
}

TEST(FormatMessage, GivesSystemTextsAndRefusesUnknownCodes) {
  char *text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  ASSERT_NE(FormatMessageA(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr), 0u);
  EXPECT_STREQ(text, "The system cannot find the file specified.");
  LocalFree(text);
  text = nullptr;
  EXPECT_EQ(FormatMessageA(flags, nullptr, 0xDEAD, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(text, nullptr);
  char small[8];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, small, sizeof small, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
