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

/* When an overlapped operation completes. Windows completes it on its own:
 * the moment the transfer is done, Internal and InternalHigh are written and
 * the event is set, whether anyone looks or not. This layer completes it
 * when a call looks at it; until then a transfer that could be done stays in
 * the device, and Internal (what Windows' HasOverlappedIoCompleted reads)
 * stays STATUS_PENDING however long ago the data arrived.
 *
 * A look moves on every pending operation of the file, reads and writes each
 * in their order, and completes those that can be; these calls look:
 * - ReadFile/WriteFile, which try their own transfer once as they start,
 *   unless one in the same direction is pending before it (and move no
 *   other);
 * - any wait that looks at the OVERLAPPED's event, or at the file handle:
 *   WaitForSingleObject and MsgWaitForMultipleObjects, zero time-outs
 *   included. A wait-any looks at its handles in order and stops at the
 *   first signalled one, so the handles after it are not looked at; a
 *   wait-all looks at all of them. A wait that sleeps polls the descriptor
 *   and looks again whenever it wakes;
 * - GetOverlappedResult of a pending operation, with or without wait.
 * A look that cannot sleep (a zero time-out, GetOverlappedResult without
 * wait) within 50 us of the operation's last try that found nothing takes
 * that answer again without trying the descriptor, as the event loop tests
 * each watched handle on every pass; on a serial line, so does the first
 * look of a wait that sleeps. CancelIoEx and CloseHandle complete what they
 * end as aborted and move nothing else on. Nothing else completes an
 * operation: not time, not SetEvent or ResetEvent, not a transfer started
 * behind it.
 *
 * Once complete, InternalHigh holds the bytes and Internal the final
 * NTSTATUS, Internal written last, so that a thread that reads a completed
 * Internal also reads the count.
 *
 * Why: the modules learn of a completion only through a wait on its event
 * or through GetOverlappedResult, both of which look first, so they see
 * what Windows gives them. Completing without a look needs a thread that
 * polls every pending descriptor: each report would cost that thread's
 * wake-up, its poll, an eventfd write and read and a lock handed between
 * threads, on top of the loop's own wake-up. Measured on a bare socket
 * against a loop that polls and reads the report itself, that is more than
 * twice the wake-ups, the system calls and the latency of each report. */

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
/* With wait, the OVERLAPPED as it is once the event (or, without one, the
 * file) is signalled: STATUS_PENDING there is no error, as on Windows. */
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
/* A NULL overlapped cancels every operation of the handle. */
BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
KOWIN_EXTERN_C_END

#endif
