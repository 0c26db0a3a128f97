#include <windows.h>

#include <koinput/print_last_error.h>

#include <cstdio>

extern "C" void print_last_error(const char *prefix) {
  // First, before any other call can change it.
  const DWORD code = GetLastError();
  char *text = nullptr;
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                     reinterpret_cast<LPSTR>(&text), 0, nullptr) != 0) {
    std::fprintf(stderr, "%s: %s\n", prefix, text);
    LocalFree(text);
  } else {
    std::fprintf(stderr, "%s: code = %lu\n", prefix, static_cast<unsigned long>(code));
  }
}
