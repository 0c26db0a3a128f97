/* hid.dll: the HID interface class and, for an open HID device, its
 * attributes and preparsed data. On this platform the attributes come from
 * sysfs (the hidraw device's HID_ID, the USB device's bcdDevice) and the
 * preparsed data from the report descriptor. */
#ifndef KOINPUT_PLATFORM_HIDSDI_H
#define KOINPUT_PLATFORM_HIDSDI_H

#include "hidpi.h"
#include "win32/guid.h"
#include "windows.h"

typedef struct _HIDD_ATTRIBUTES {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
} HIDD_ATTRIBUTES, *PHIDD_ATTRIBUTES;

KOWIN_EXTERN_C_BEGIN
void NTAPI HidD_GetHidGuid(LPGUID HidGuid);
BOOLEAN NTAPI HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes);
BOOLEAN NTAPI HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA *PreparsedData);
BOOLEAN NTAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData);
KOWIN_EXTERN_C_END

#endif
