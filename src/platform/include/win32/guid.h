/* Globally unique identifiers, as device interface classes are named. */
#ifndef KOINPUT_WIN32_GUID_H
#define KOINPUT_WIN32_GUID_H

#include "types.h"

typedef struct _GUID {
  unsigned long Data1;
  unsigned short Data2;
  unsigned short Data3;
  unsigned char Data4[8];
} GUID, *LPGUID;
typedef const GUID *LPCGUID;

#endif
