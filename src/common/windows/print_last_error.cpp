#include <windows.h>

#include <koinput/print_last_error.h>

#include <cstdio>
#include <cstring>

extern "C" void print_last_error(const char *prefix) {
  // First, before any other call can change it.
  const DWORD code = GetLastError();
  char *text = nullptr;
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                     reinterpret_cast<LPSTR>(&text), 0, nullptr) != 0) {
    // System texts end in a line break (CR LF on Windows): the report keeps one line.
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
      --length;
    }
    std::fprintf(stderr, "%s: %.*s\n", prefix, static_cast<int>(length), text);
    LocalFree(text);
  } else {
    std::fprintf(stderr, "%s: code = %lu\n", prefix, static_cast<unsigned long>(code));
  }
}
