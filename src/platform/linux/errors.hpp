// Win32 error codes for the rest of the platform layer: errno is translated
// right where the system call fails, once, through one table.
#pragma once

#include <windows.h>

#include <cerrno>

namespace koplatform {

DWORD error_from_errno(int err);

// Sets the last error from errno (or the given errno value) and returns FALSE,
// so that a failing call can end with `return fail_errno();`.
BOOL fail_errno(int err = errno);
// Sets the last error and returns FALSE.
BOOL fail(DWORD code);

} // namespace koplatform
