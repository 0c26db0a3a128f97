/*
 * Keeps the last error of each thread, translates errno values into Windows codes and turns codes
 * into text. A failing call goes through fail or fail_errno, which store the code and hand back
 * FALSE, and GetLastError reads it on the same thread. Nothing here resets the code on success, so
 * it has a meaning only right after a call that failed. FormatMessageA finds its text by code in a
 * fixed table; a text that it allocates belongs to the caller, who releases it with LocalFree.
 */
#include "errors.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace koplatform {
namespace {

// Initial-exec: the library is linked, never loaded later (see sync.cpp).
[[gnu::tls_model("initial-exec")]] thread_local DWORD last_error = ERROR_SUCCESS;

struct ErrnoMapping {
  int err;
  DWORD code;
};

// Searched from the top, so the first entry for an errno wins. On Linux EWOULDBLOCK equals EAGAIN
// and EOPNOTSUPP equals ENOTSUP, so one entry serves both names. Several errnos share a code
// (ENODEV and ENXIO, for example), so the mapping cannot be reversed. Each code listed here also
// has an entry in text_table; a new one needs a text there, or FormatMessageA fails for it.
constexpr ErrnoMapping errno_table[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG, ERROR_INVALID_NAME},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EFAULT, ERROR_NOACCESS},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {EIO, ERROR_GEN_FAILURE},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOSPC, ERROR_DISK_FULL},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EAGAIN, static_cast<DWORD>(WSAEWOULDBLOCK)},
    {EINTR, WSAEINTR},
    {ENOTSOCK, static_cast<DWORD>(WSAENOTSOCK)},
    {EMSGSIZE, static_cast<DWORD>(WSAEMSGSIZE)},
    {EADDRINUSE, static_cast<DWORD>(WSAEADDRINUSE)},
    {ENETDOWN, static_cast<DWORD>(WSAENETDOWN)},
    {ENETUNREACH, static_cast<DWORD>(WSAENETUNREACH)},
    {ECONNABORTED, static_cast<DWORD>(WSAECONNABORTED)},
    {ECONNRESET, static_cast<DWORD>(WSAECONNRESET)},
    {ENOBUFS, static_cast<DWORD>(WSAENOBUFS)},
    {ENOTCONN, static_cast<DWORD>(WSAENOTCONN)},
    {ECONNREFUSED, static_cast<DWORD>(WSAECONNREFUSED)},
    {EHOSTUNREACH, static_cast<DWORD>(WSAEHOSTUNREACH)},
};

// The view refers to a string literal, so it stays valid for the whole run and its length is known
// without counting.
struct ErrorText {
  DWORD code;
  std::string_view text;
};

// The texts that FormatMessageA gives for the codes this layer produces.
constexpr ErrorText text_table[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists."},
    {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist."},
    {ERROR_CLASS_HAS_WINDOWS, "Class still has open windows."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation."},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
};

// Returns null for a code without a text, which FormatMessageA reports as ERROR_MR_MID_NOT_FOUND.
const ErrorText *find_text(DWORD code) {
  for (const ErrorText &entry : text_table) {
    if (entry.code == code) {
      return &entry;
    }
  }
  return nullptr;
}

} // namespace

// Meant for an errno from a call that failed: 0 has no entry and would come back as
// ERROR_GEN_FAILURE, not as success. The same fallback covers errnos that the table does not name.
DWORD error_from_errno(int err) {
  for (const ErrnoMapping &entry : errno_table) {
    if (entry.err == err) {
      return entry.code;
    }
  }
  return ERROR_GEN_FAILURE;
}

// For example, ENOENT stores ERROR_FILE_NOT_FOUND and returns FALSE.
BOOL fail_errno(int err) { return fail(error_from_errno(err)); }

// The constant result lets a BOOL function record the error and leave in one statement, "return
// fail(code)". In FormatMessageA the same FALSE becomes the length 0, which is its failure value.
BOOL fail(DWORD code) {
  last_error = code;
  return FALSE;
}

} // namespace koplatform

using namespace koplatform;

// Reading does not clear the code, so repeated calls give the same value until something on this
// thread stores another.
extern "C" DWORD WINAPI GetLastError(void) { return last_error; }

extern "C" void WINAPI SetLastError(DWORD code) { last_error = code; }

// Only system messages are supported: source, language and arguments are ignored, and the text is
// copied as it stands, without filling in inserts. The result is the length without the NUL; as no
// text in the table is empty, 0 always means failure.
extern "C" DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                                       LPSTR buffer, DWORD size, void *arguments) {
  (void)source;
  (void)language_id;
  (void)arguments;
  // With this flag, buffer is not a text buffer but the address of a char pointer, passed under
  // the wrong type as the Windows interface demands. That is why it is cast before each write
  // through it.
  const bool allocates = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  if (allocates && buffer != nullptr) {
    // As on Windows, a call that fails leaves the caller no text, not what
    // the pointer held before.
    *reinterpret_cast<char **>(buffer) = nullptr;
  }
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const ErrorText *entry = find_text(message_id);
  if (entry == nullptr) {
    return fail(ERROR_MR_MID_NOT_FOUND);
  }
  const size_t length = entry->text.size();
  char *target;
  if (allocates) {
    // Has to come from malloc, because LocalFree hands the pointer to free. The size argument
    // plays no part in this branch.
    target = static_cast<char *>(std::malloc(length + 1));
    if (target == nullptr) {
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *reinterpret_cast<char **>(buffer) = target;
  } else {
    // Equality fails too, since the NUL needs a byte of its own: "Access is denied." has 17
    // characters and needs a size of 18. Nothing is written to a buffer that is too short.
    if (size <= length) {
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    target = buffer;
  }
  std::memcpy(target, entry->text.data(), length);
  // Added separately because the copy above takes only the characters of the view.
  target[length] = '\0';
  return static_cast<DWORD>(length);
}

// Only for memory that came from malloc, such as the text FormatMessageA allocates. Null is
// accepted, as free ignores it, and the null result is how Windows reports success.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}
