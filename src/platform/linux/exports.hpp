// The exports that GetProcAddress finds, one table per module, each kept by
// the file that implements its functions.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

namespace koplatform {

struct Export {
  std::string_view name;
  FARPROC (*address)();
};

// A table entry's address function: the cast cannot happen in a constant
// expression, the table itself must be one (it is read before main).
template <auto function> FARPROC export_address() {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(function));
}

std::span<const Export> ntdll_exports();
std::span<const Export> kernel32_exports();

} // namespace koplatform
