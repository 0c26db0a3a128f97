// GetModuleHandleA/GetProcAddress over a fixed table of the modules and
// exports that koinput looks up at run time.
#include "errors.hpp"
#include "exports.hpp"

#include <strings.h>

#include <string_view>

namespace koplatform {
namespace {

std::span<const Export> no_exports() { return {}; }

struct Module {
  std::string_view names[2];
  // A function, not the span itself: the table must be constant-initialised,
  // since module initialisers look exports up before any dynamic
  // initialisation has run.
  std::span<const Export> (*exports)();
};

// The program itself (GetModuleHandleA(NULL)) first.
constexpr Module modules[] = {
    {{"", ""}, &no_exports},
    {{"ntdll.dll", "ntdll"}, &ntdll_exports},
    {{"kernel32.dll", "kernel32"}, &kernel32_exports},
};

bool same_name(std::string_view a, const char *b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

HMODULE module_handle(const Module &module) {
  return reinterpret_cast<HMODULE>(const_cast<Module *>(&module));
}

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  if (name == nullptr) {
    return module_handle(modules[0]);
  }
  for (const Module &module : modules) {
    for (std::string_view candidate : module.names) {
      if (!candidate.empty() && same_name(candidate, name)) {
        return module_handle(module);
      }
    }
  }
  fail(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR name) {
  if (handle == nullptr) {
    handle = GetModuleHandleA(nullptr); // the program itself, as for GetModuleHandleA
  }
  for (const Module &module : modules) {
    if (module_handle(module) != handle) {
      continue;
    }
    for (const Export &entry : module.exports()) {
      if (name != nullptr && entry.name == name) {
        return entry.address();
      }
    }
    fail(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  fail(ERROR_MOD_NOT_FOUND);
  return nullptr;
}
