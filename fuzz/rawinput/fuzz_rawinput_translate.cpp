// Any record against any device table: the translation reads no byte past the
// record, writes no key state out of its 256 bytes, and only makes keyboard
// and mouse events for devices in the table.
#include "input/windows/rawinput_translate.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t keyboard_count = 0;
uint32_t mouse_count = 0;

int check_event(const koinput_event *event) {
  const bool key = event->kind == key_down || event->kind == key_up;
  const bool mouse = event->kind >= mouse_motion && event->kind <= mouse_button_up;
  if (!key && !mouse) {
    __builtin_trap();
  }
  if (event->common.which >= (key ? keyboard_count : mouse_count)) {
    __builtin_trap();
  }
  if (key && (event->key.key == 0 || event->key.key > 248)) {
    __builtin_trap();
  }
  if ((event->kind == mouse_button_down || event->kind == mouse_button_up) &&
      (event->button.button == 0 || event->button.button > 9)) {
    __builtin_trap();
  }
  return 0;
}

// Small handle values, so that records often come from a listed device.
HANDLE small_handle(uint8_t byte) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(byte & 7)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  keyboard_count = data[0] & 3;
  mouse_count = (data[0] >> 2) & 3;
  uint8_t states[3][256] = {};
  rawinput_keyboard_entry keyboards[3];
  rawinput_mouse_entry mice[3];
  for (uint32_t i = 0; i < 3; ++i) {
    keyboards[i] = {small_handle(static_cast<uint8_t>(data[1] >> i)), nullptr, states[i]};
    mice[i] = {small_handle(static_cast<uint8_t>(data[1] >> (i + 3))), nullptr};
  }
  data += 2;
  size -= 2;
  // The record in a buffer of exactly its size, as the window procedure has it;
  // its header's device comes from the same small handles.
  auto *record = static_cast<RAWINPUT *>(std::malloc(size == 0 ? 1 : size));
  std::memcpy(record, data, size);
  if (size >= sizeof(RAWINPUTHEADER)) {
    record->header.hDevice = small_handle(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(record->header.hDevice)));
    record->header.dwType &= 3;
  }
  rawinput_translate(record, size, keyboards, keyboard_count, mice, mouse_count, check_event);
  std::free(record);
  for (const auto &state : states) {
    for (uint8_t held : state) {
      if (held > 1) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
