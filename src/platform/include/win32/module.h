/* Loaded modules and their exports, for the few entry points that the modules
 * look up at run time ("ntdll.dll": NtQueryTimerResolution, NtSetTimerResolution;
 * "KERNEL32": CancelIoEx). */
#ifndef KOINPUT_WIN32_MODULE_H
#define KOINPUT_WIN32_MODULE_H

#include "types.h"

KOWIN_EXTERN_C_BEGIN
/* NULL names the program itself, which exports nothing. */
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
/* A NULL module is the program itself: ERROR_PROC_NOT_FOUND. */
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
KOWIN_EXTERN_C_END

#endif
