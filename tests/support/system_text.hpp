// The system's text for an error code as a report shows it: one line. Texts
// differ between systems (Wine has its own) and end in CR LF on Windows.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

inline std::string system_text(DWORD code) {
  char *text = nullptr;
  EXPECT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                           reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  std::string line = text != nullptr ? text : "";
  LocalFree(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  EXPECT_FALSE(line.empty());
  return line;
}
