/* The few functions of the Microsoft C runtime that modules call and that the
 * C library here does not have (Windows declares them in <string.h>). */
#ifndef KOINPUT_WIN32_CRT_H
#define KOINPUT_WIN32_CRT_H

#include "types.h"

KOWIN_EXTERN_C_BEGIN
/* Compares two strings without regard to ASCII case: <0, 0 or >0. */
int _stricmp(const char *a, const char *b);
KOWIN_EXTERN_C_END

#endif
