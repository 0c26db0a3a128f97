// GetProcAddress with the function type the caller expects. The detour
// through void(*)(void), the type that matches every function type, keeps
// -Wcast-function-type quiet about a cast that is the whole point.
#pragma once

#include <windows.h>

template <class Function> Function proc_address(HMODULE module, const char *name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}
