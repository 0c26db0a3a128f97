/* Kernel object handles. */
#ifndef KOINPUT_WIN32_HANDLES_H
#define KOINPUT_WIN32_HANDLES_H

#include "types.h"

/* All bits set, not NULL; LONG_PTR widens -1 to pointer size first. */
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

KOWIN_EXTERN_C_BEGIN
BOOL WINAPI CloseHandle(HANDLE object);
KOWIN_EXTERN_C_END

#endif
