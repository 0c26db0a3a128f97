#include "hid/windows/kohid_path.hpp"

#include <cstring>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

// Digits only: a sign, blanks or "0x" after "&mi_" are no interface number.
int kohid_interface_number(const char *path) {
  const char *mi = std::strstr(path, "&mi_");
  if (mi == nullptr) {
    return -1;
  }
  const int high = hex_digit(mi[4]);
  if (high < 0) {
    return -1;
  }
  const int low = hex_digit(mi[5]);
  return low < 0 ? high : high * 16 + low;
}
