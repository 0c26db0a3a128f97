// Whether the test runs under Wine, for the few Win32 behaviours in which Wine
// departs from Windows: those tests are skipped there.
#pragma once

#include <windows.h>

inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
