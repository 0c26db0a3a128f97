// What a Win32 function of this layer returns when its work throws. Every
// entry point that may allocate is a function-try-block whose handler is one
// line, so that no exception reaches the C interface:
//
//   BOOL WINAPI SetEvent(HANDLE event) try {
//     ...
//   } catch (...) { return win32_failure(FALSE); }
//
// The caller then sees the function's documented failure, with a last error
// that says why: ERROR_NOT_ENOUGH_MEMORY for a failed allocation (a thread
// that cannot be started is one), the errno of a system call that a helper
// threw as std::system_error, ERROR_GEN_FAILURE for anything else. State is
// kept consistent by the functions themselves: they allocate before they
// change anything that a failure would leave half done.
#pragma once

#include "errors.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

namespace koplatform {

// The Win32 error for the exception being handled.
inline DWORD error_of_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::length_error &) {
    return ERROR_NOT_ENOUGH_MEMORY; // more than could ever be allocated
  } catch (const std::system_error &error) {
    return error.code() == std::errc::resource_unavailable_try_again ? ERROR_NOT_ENOUGH_MEMORY
                                                                     : error_from_errno(error.code().value());
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Sets the last error for the exception being handled and returns `result`,
// the function's failure value.
template <class T> T win32_failure(T result) noexcept {
  SetLastError(error_of_current_exception());
  return result;
}

// For the few functions without a result.
inline void win32_failure() noexcept { SetLastError(error_of_current_exception()); }

// A failure that a helper cannot return: thrown, the entry point's handler
// turns it into the last error.
[[noreturn]] inline void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

} // namespace koplatform
