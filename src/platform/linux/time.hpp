// ntdll's timer-resolution calls, exported through GetProcAddress only, as on
// Windows where no SDK header declares them.
#pragma once

#include <windows.h>

extern "C" {
NTSTATUS NTAPI NtQueryTimerResolution(PULONG coarsest, PULONG finest, PULONG current);
NTSTATUS NTAPI NtSetTimerResolution(ULONG desired, BOOLEAN set, PULONG current);
}

namespace koplatform {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG filetime_unix_epoch = 116444736000000000LL;

} // namespace koplatform
