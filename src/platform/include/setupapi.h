/* SetupAPI: device information sets, device interfaces and their details,
 * instance ids and the device description property. On this platform a set
 * lists the hidraw interfaces (HID interface class) and, for all classes, the
 * hidraw and evdev input devices found in sysfs. */
#ifndef KOINPUT_PLATFORM_SETUPAPI_H
#define KOINPUT_PLATFORM_SETUPAPI_H

#include "win32/guid.h"
#include "windows.h"

#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif
#ifndef REG_SZ
#define REG_SZ 1UL
#endif

/* Repeats the typedef in win32/windows.h; C11 and C++ accept this only while both stay identical. */
typedef struct HWND__ *HWND;
/* As in SetupAPI, failure to create a set is signalled by INVALID_HANDLE_VALUE, so a test against
   NULL misses it. */
typedef PVOID HDEVINFO;

/* The caller sets cbSize to sizeof before passing the record. Take it from sizeof, not a literal:
   GUID holds an unsigned long, whose width differs between systems. */
typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  /* The path runs on past this one declared element, so the caller allocates the record by byte
     count: DevicePath starts at offset 4, and a path of 20 characters needs 4 + 20 + 1 = 25 bytes.
     cbSize still holds sizeof the record, not the size of that buffer. */
  CHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

/* Single bits, to be combined with |: DIGCF_PRESENT | DIGCF_DEVICEINTERFACE is 0x12. */
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001
#define SPDRP_DEVICEDESC (0x00000000)

KOWIN_EXTERN_C_BEGIN
HDEVINFO WINAPI SetupDiGetClassDevsA(CONST GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
/* MemberIndex counts from 0; callers raise it by one until the call returns FALSE. */
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        CONST GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId,
                                        DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
KOWIN_EXTERN_C_END

#endif
