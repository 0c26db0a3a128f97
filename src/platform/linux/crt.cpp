/*
 * Offers the Windows CRT's case-insensitive string comparison by forwarding to POSIX strcasecmp.
 */
#include <windows.h>

#include <strings.h>

extern "C" int _stricmp(const char *a, const char *b) { return strcasecmp(a, b); }
