// The interface number of a HID interface path, on arbitrary text: -1 or a
// byte value, -1 exactly when no hexadecimal digit follows the first "&mi_".
#include "hid/windows/kohid_path.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path(reinterpret_cast<const char *>(data), size);
  const int number = kohid_interface_number(path.c_str());
  if (number < -1 || number > 0xFF) {
    std::abort();
  }
  const char *mi = std::strstr(path.c_str(), "&mi_");
  const bool digit = mi != nullptr && std::isxdigit(static_cast<unsigned char>(mi[4]));
  if ((number == -1) == digit) {
    std::abort();
  }
  // One digit alone reads as that digit.
  if (digit && !std::isxdigit(static_cast<unsigned char>(mi[5])) && number > 0xF) {
    std::abort();
  }
  return 0;
}
