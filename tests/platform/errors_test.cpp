// Last errors and their texts, as Windows gives them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Each thread sets its error, then looks after the other one has set its
// own. Only atomics pass between them: Windows' thread calls may set the
// last error themselves.
TEST(LastError, IsPerThread) {
  std::atomic<int> step = 0;
  DWORD seen_by_other = 0;
  std::thread other([&] {
    SetLastError(ERROR_NOT_FOUND);
    step = 1;
    while (step != 2) {
    }
    seen_by_other = GetLastError();
  });
  SetLastError(ERROR_ACCESS_DENIED);
  while (step != 1) {
  }
  const DWORD seen = GetLastError();
  step = 2;
  other.join();
  EXPECT_EQ(seen, ERROR_ACCESS_DENIED);
  EXPECT_EQ(seen_by_other, ERROR_NOT_FOUND);
}

// With ALLOCATE_BUFFER a call that fails leaves no text behind: the pointer
// is set to NULL, whatever it held, so that a caller may free it either way.
// The suite is not named after the call: Windows makes that a macro.
TEST(ErrorTexts, AnAllocatedTextOrNullAndTheReasonOfAFailure) {
  constexpr DWORD allocate = FORMAT_MESSAGE_ALLOCATE_BUFFER;
  char *text = nullptr;
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | allocate, nullptr, ERROR_FILE_NOT_FOUND, 0,
                           reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  ASSERT_NE(text, nullptr);
  EXPECT_GT(std::strlen(text), 0u);
  LocalFree(text);

  struct Case {
    const char *what;
    DWORD flags;
    DWORD code;
    DWORD error;
  };
  constexpr Case cases[] = {
      {"a code without a text", FORMAT_MESSAGE_FROM_SYSTEM | allocate, 0xDEAD, ERROR_MR_MID_NOT_FOUND},
      {"no source of texts", allocate, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    char stale[] = "stale";
    text = stale;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageA(c.flags, nullptr, c.code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr), 0u) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(text, nullptr) << c.what;
  }

  char small[8];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, small, sizeof small, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
