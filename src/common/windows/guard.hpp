// What a module's extern "C" entry point returns when its own C++ work
// throws: the few entry points that use the standard containers are
// function-try-blocks whose handler is one line, so that no exception reaches
// the C interface:
//
//   extern "C" int async_write_timeout(...) try {
//     ...
//   } catch (...) { return entry_failure(-1); }
//
// The handler reports in the common form, "<where>: operator new failed" for
// a failed allocation, and gives the function's failure result. The Win32
// calls never throw: the platform layer guards its own entry points.
#pragma once

#include "common/windows/report.hpp"

#include <exception>
#include <new>

template <class T> T entry_failure(T result, koreport::Where where = {}) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    report_failed("operator new", where);
  } catch (const std::exception &error) {
    report_message(error.what(), where);
  } catch (...) {
    report_message("unknown exception", where);
  }
  return result;
}
