/* Waitable timers and the system clock. */
#ifndef KOINPUT_WIN32_TIME_H
#define KOINPUT_WIN32_TIME_H

#include "types.h"

typedef void(CALLBACK *PTIMERAPCROUTINE)(LPVOID argument, DWORD timer_low, DWORD timer_high);

KOWIN_EXTERN_C_BEGIN
HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, LPCSTR name);
/* A positive due time is absolute (FILETIME units, UTC), a negative one relative,
 * both in 100-ns units. An absolute due time follows changes of the system
 * time; a relative one and the period (milliseconds, from the first expiry)
 * do not. Completion routines are not supported. */
BOOL WINAPI SetWaitableTimer(HANDLE timer, const LARGE_INTEGER *due_time, LONG period, PTIMERAPCROUTINE routine,
                             LPVOID argument, BOOL resume);
BOOL WINAPI CancelWaitableTimer(HANDLE timer);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME time);
void WINAPI Sleep(DWORD milliseconds);
KOWIN_EXTERN_C_END

#endif
