// The layer's own error mapping and texts.
#include <windows.h>

#include "platform/linux/errors.hpp"

#include <gtest/gtest.h>

namespace {

// Checks which Win32 code an errno becomes and the exact wording of one system message. An errno
// without a code of its own, such as 12345, gives ERROR_GEN_FAILURE, as EIO does.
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

TEST(ErrorTexts, AreTheLayersOwn) {
  char *text = nullptr;
  // With ALLOCATE_BUFFER the argument is the address of a pointer that receives the text, hence
  // the cast; LocalFree releases it.
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_FILE_NOT_FOUND,
                           0, reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  EXPECT_STREQ(text, "The system cannot find the file specified.");
  LocalFree(text);
}

} // namespace
