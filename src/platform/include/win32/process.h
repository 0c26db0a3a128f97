/* Process and thread priorities, console control handlers. */
#ifndef KOINPUT_WIN32_PROCESS_H
#define KOINPUT_WIN32_PROCESS_H

#include "types.h"

#define IDLE_PRIORITY_CLASS 0x00000040UL
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000UL
#define NORMAL_PRIORITY_CLASS 0x00000020UL
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000UL
#define HIGH_PRIORITY_CLASS 0x00000080UL
#define REALTIME_PRIORITY_CLASS 0x00000100UL

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7fffffff

#define CTRL_C_EVENT 0UL
#define CTRL_BREAK_EVENT 1UL
#define CTRL_CLOSE_EVENT 2UL
#define CTRL_LOGOFF_EVENT 5UL
#define CTRL_SHUTDOWN_EVENT 6UL

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD ctrl_type);

KOWIN_EXTERN_C_BEGIN
HANDLE WINAPI GetCurrentProcess(void);
HANDLE WINAPI GetCurrentThread(void);
BOOL WINAPI SetPriorityClass(HANDLE process, DWORD priority_class);
DWORD WINAPI GetPriorityClass(HANDLE process);
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);
/* The console's close (SIGHUP here) reaches the handlers as CTRL_CLOSE_EVENT on
 * a thread of its own; the process ends when the handlers have returned. */
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
KOWIN_EXTERN_C_END

#endif
