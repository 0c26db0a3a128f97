// Any string through the device-name to instance-id rewrite: the result lies
// inside the name's buffer, ends there, and keeps nothing from the first '{' on.
#include "input/windows/rawinput_translate.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto *name = static_cast<char *>(std::malloc(size + 1));
  std::memcpy(name, data, size);
  name[size] = '\0';
  const size_t length = std::strlen(name);
  const char *id = rawinput_name_to_instance_id(name);
  if (id < name || id > name + length) {
    __builtin_trap();
  }
  const size_t id_length = std::strlen(id); // past the buffer: ASan stops here
  if (id + id_length > name + length) {
    __builtin_trap();
  }
  if (std::memchr(id, '{', id_length) != nullptr) {
    __builtin_trap();
  }
  std::free(name);
  return 0;
}
