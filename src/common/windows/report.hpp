// One report line on stderr per detected problem, prefixed with where it was
// detected: the source path relative to the repository without extension, the
// line and the function. Callers never spell the location out: the default
// argument captures it at the call site.
#pragma once

namespace koreport {

struct Where {
  const char *file;
  int line;
  const char *function;
  constexpr Where(const char *file_ = __builtin_FILE(), int line_ = __builtin_LINE(),
                  const char *function_ = __builtin_FUNCTION())
      : file(file_), line(line_), function(function_) {}
  // The location of a report made on behalf of another function (a helper
  // reporting in its caller's name).
  static constexpr Where in(const char *function_, const char *file_ = __builtin_FILE(), int line_ = __builtin_LINE()) {
    return Where(file_, line_, function_);
  }
};

} // namespace koreport

// Whether the thread's last error says that memory ran out. Calls whose
// failures are otherwise quiet (a device that cannot be opened while
// listing) report these, since they would hide a device that is there.
bool last_error_is_out_of_memory();

// "<where>: <text>\n": a refused argument or an impossible state.
void report_message(const char *text, koreport::Where where = {});
// "<where>: <call> failed\n": a failed C library call (allocation mostly).
void report_failed(const char *call, koreport::Where where = {});
// "<where>: <call> failed with error: <system text>\n": a failed Windows call.
void report_last_error(const char *call, koreport::Where where = {});
// "<where>: <call> failed with error: <text>\n": a library with its own error texts (SDL2, libusb).
void report_library_error(const char *call, const char *text, koreport::Where where = {});
// "<where>: <formatted>\n", for messages with fields of their own.
[[gnu::format(printf, 2, 3)]] void report_format(koreport::Where where, const char *format, ...);
// "<file>:<line> <formatted>\n", for the few forms that spell the function out themselves.
[[gnu::format(printf, 2, 3)]] void report_at(koreport::Where where, const char *format, ...);
