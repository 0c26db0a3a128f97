/*
 * Builds each stderr line from a location prefix, the message and a line break, written in
 * separate calls, so lines from several threads can interleave. The prefix comes from the caller's
 * Where, its path shortened without copying. Failed Windows calls take their text from the
 * thread's last error, so they must be reported before another call replaces it.
 */
#include "common/windows/report.hpp"

#include <windows.h>

#include <koinput/print_last_error.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace {

// "src/poll/windows/kopoll.cpp" or "/any/where/src/poll/windows/kopoll.cpp"
// both give "src/poll/windows/kopoll".
std::string_view source_path(std::string_view file) {
  // A path already relative is not searched, or a nested "/src/" would cut it: "src/a/src/b.cpp"
  // would become "src/b".
  if (!file.starts_with("src/")) {
    // The last match counts, so a checkout below another src directory works:
    // "/home/src/app/src/x.cpp" gives "src/x".
    if (const size_t at = file.rfind("/src/"); at != std::string_view::npos) {
      file.remove_prefix(at + 1);
    }
  }
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // Only a dot after the last slash starts an extension; "src/a.b/file" stays whole.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    file.remove_suffix(file.size() - dot);
  }
  return file;
}

void print_location(const koreport::Where &where, bool with_function) {
  const std::string_view path = source_path(where.file);
  if (with_function) {
    // The shortened view has no terminator at its end, so the precision must bound the output.
    std::fprintf(stderr, "%.*s:%d %s: ", static_cast<int>(path.size()), path.data(), where.line, where.function);
  } else {
    std::fprintf(stderr, "%.*s:%d ", static_cast<int>(path.size()), path.data(), where.line);
  }
}

// Uses up the argument list; the caller still owes its va_end.
void print_formatted(const koreport::Where &where, bool with_function, const char *format, va_list arguments) {
  print_location(where, with_function);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
}

} // namespace

bool last_error_is_out_of_memory() {
  const DWORD code = GetLastError();
  return code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY;
}

void report_message(const char *text, koreport::Where where) {
  print_location(where, true);
  std::fprintf(stderr, "%s\n", text);
}

void report_failed(const char *call, koreport::Where where) {
  print_location(where, true);
  std::fprintf(stderr, "%s failed\n", call);
}

void report_last_error(const char *call, koreport::Where where) {
  // Printing must not change the error that is being reported.
  const DWORD code = GetLastError();
  print_location(where, true);
  std::fprintf(stderr, "%s failed with error", call);
  // print_last_error reads the code again and ends the line begun above.
  SetLastError(code);
  print_last_error("");
}

void report_library_error(const char *call, const char *text, koreport::Where where) {
  print_location(where, true);
  std::fprintf(stderr, "%s failed with error: %s\n", call, text);
}

void report_format(koreport::Where where, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_formatted(where, true, format, arguments);
  va_end(arguments);
}

void report_at(koreport::Where where, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_formatted(where, false, format, arguments);
  va_end(arguments);
}
