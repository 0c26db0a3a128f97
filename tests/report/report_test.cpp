// The report line forms and the system error text.
#include <windows.h>

#include <koinput/print_last_error.h>

#include "common/windows/report.hpp"
#include "support/system_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The name handed over must appear in the line in place of this helper's own name, so a shared
// helper can report on behalf of its caller.
void named_step() { report_message("from a helper", koreport::Where::in("the_caller")); }

TEST(Report, LineFormsCarryPathWithoutExtensionLineAndFunction) {
  CaptureStderr();
  // This counts on the report standing on the very next line. Anything put between the two makes
  // the expected number wrong.
  const int line = __LINE__ + 1;
  report_message("fd is invalid");
  std::string out = GetCapturedStderr();
  // TestBody is the method GoogleTest generates around a test's code, so it is the function name a
  // report made here carries.
  EXPECT_EQ(out, "tests/report/report_test:" + std::to_string(line) + " TestBody: fd is invalid\n");

  CaptureStderr();
  report_failed("malloc");
  report_library_error("SDL_Init", "No available video device");
  report_format({}, "timer period should be at least %dus", 500);
  report_at({}, "add_device %s: device already opened", "/dev/x");
  named_step();
  out = GetCapturedStderr();
  // Each piece begins with the space after the line number, so the whole function name is matched
  // while the number itself stays free to change.
  for (const char *piece :
       {" TestBody: malloc failed\n", " TestBody: SDL_Init failed with error: No available video device\n",
        " TestBody: timer period should be at least 500us\n", " add_device /dev/x: device already opened\n",
        " the_caller: from a helper\n"}) {
    EXPECT_NE(out.find(piece), std::string::npos) << piece << " in\n" << out;
  }
  // report_at puts its own label where the function name would stand; the two must not both
  // appear.
  EXPECT_EQ(out.find("TestBody: add_device"), std::string::npos);
}

TEST(Report, FailedWindowsCallEndsWithTheSystemTextOnOneLine) {
  // Set after the capture starts: opening the capture file sets it too.
  CaptureStderr();
  SetLastError(ERROR_FILE_NOT_FOUND);
  report_last_error("CreateFile");
  const std::string out = GetCapturedStderr();
  EXPECT_NE(out.find(" TestBody: CreateFile failed with error: " + system_text(ERROR_FILE_NOT_FOUND) + "\n"),
            std::string::npos)
      << out;
  // Windows ends its message texts with a line break. Only the report's own final newline may
  // remain, or one error would spread over two lines.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(PrintLastError, UnknownCodesPrintTheNumber) {
  struct Case {
    DWORD code;
    const char *prefix;
    const char *expected;
  };
  // An empty expected text means that it is built at run time, because the system's wording
  // depends on the language of the machine.
  const Case cases[] = {
      {ERROR_ACCESS_DENIED, "", ""},
      {ERROR_NOT_FOUND, "prefix", ""},
      {70000, "", ": code = 70000\n"},
  };
  for (const Case &c : cases) {
    // The parentheses make the inner sum a std::string first; two plain character pointers could
    // not be added.
    const std::string expected =
        *c.expected != '\0' ? std::string(c.expected) : c.prefix + (": " + system_text(c.code)) + "\n";
    CaptureStderr();
    SetLastError(c.code);
    print_last_error(c.prefix);
    EXPECT_EQ(GetCapturedStderr(), expected);
  }
}

TEST(PrintLastError, RepeatedReportsKeepNoMemory) {
  // The sanitizer build turns a text that is not freed into a failure.
  const std::string line = ": " + system_text(ERROR_INVALID_HANDLE) + "\n";
  CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    SetLastError(ERROR_INVALID_HANDLE);
    print_last_error("");
  }
  // The exact total shows that all 1000 reports came out whole, none shortened or replaced by the
  // numeric form.
  EXPECT_EQ(GetCapturedStderr().size(), 1000 * line.size());
}

} // namespace
