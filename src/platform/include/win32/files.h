/* Files and devices opened with CreateFileA, overlapped reads and writes. */
#ifndef KOINPUT_WIN32_FILES_H
#define KOINPUT_WIN32_FILES_H

#include "types.h"

#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL

#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL

#define OPEN_EXISTING 3UL

#define FILE_FLAG_OVERLAPPED 0x40000000UL

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;     /* status of the operation, STATUS_PENDING while it runs */
  ULONG_PTR InternalHigh; /* bytes transferred */
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

KOWIN_EXTERN_C_BEGIN
/* "\\.\NAME" opens the device node NAME, "\\?\hid#...#hidrawN#{...}" the HID
 * device behind a SetupAPI interface path; other names are paths. Only
 * OPEN_EXISTING is supported. */
HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
/* On a HID device each read gives one whole report of the input report
 * length (InputReportByteLength, the report id byte counted; id 0 goes in
 * front for a device without numbered reports), as hidclass gives it: a
 * shorter report comes zero-filled, a longer one is cut, and the first cut on
 * each handle is reported on stderr. A buffer shorter than that length fails
 * with ERROR_INVALID_USER_BUFFER. */
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
/* A NULL overlapped cancels every operation of the handle. */
BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
KOWIN_EXTERN_C_END

#endif
