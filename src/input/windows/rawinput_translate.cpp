/*
 * Turns one raw input record into koinput events, and a raw input device name into an instance id.
 * The record's device handle is looked up in the keyboard or mouse table, and the index found
 * there travels in a Sender as the event's `which`. The callback runs synchronously for each
 * event. The only state kept between records is the keyboard entry's key_state, which the caller
 * owns.
 */
#include "input/windows/rawinput_translate.hpp"

#include <koinput/mkb_source.h>

#include <cstring>

namespace {

// Smallest complete record of each type; a keyboard record is shorter than a whole RAWINPUT, whose
// union has room for the larger mouse data.
constexpr size_t mouse_record_size = sizeof(RAWINPUTHEADER) + sizeof(RAWMOUSE);
constexpr size_t keyboard_record_size = sizeof(RAWINPUTHEADER) + sizeof(RAWKEYBOARD);

struct ButtonBit {
  USHORT flag;
  uint8_t kind;
  uint8_t button;
};

constexpr ButtonBit button_bits[] = {
    {RI_MOUSE_LEFT_BUTTON_DOWN, mouse_button_down, 1},   {RI_MOUSE_LEFT_BUTTON_UP, mouse_button_up, 1},
    {RI_MOUSE_RIGHT_BUTTON_DOWN, mouse_button_down, 3},  {RI_MOUSE_RIGHT_BUTTON_UP, mouse_button_up, 3},
    {RI_MOUSE_MIDDLE_BUTTON_DOWN, mouse_button_down, 2}, {RI_MOUSE_MIDDLE_BUTTON_UP, mouse_button_up, 2},
    {RI_MOUSE_BUTTON_4_DOWN, mouse_button_down, 4},      {RI_MOUSE_BUTTON_4_UP, mouse_button_up, 4},
    {RI_MOUSE_BUTTON_5_DOWN, mouse_button_down, 5},      {RI_MOUSE_BUTTON_5_UP, mouse_button_up, 5},
};
static_assert(sizeof button_bits / sizeof button_bits[0] == 10, "five buttons, down and up");

struct Wheel {
  USHORT flag;
  uint8_t positive; // the button for a positive amount
  uint8_t negative;
};

constexpr Wheel wheels[] = {{RI_MOUSE_WHEEL, 6, 7}, {RI_MOUSE_HWHEEL, 9, 8}};

// All events of one record share one record that starts all zero; each sets its own fields.
class Sender {
public:
  Sender(uint8_t which, koinput_event_callback callback) : callback_(callback) { event_.common.which = which; }

  void motion(int16_t xrel, int16_t yrel) {
    event_.kind = mouse_motion;
    event_.motion.xrel = xrel;
    event_.motion.yrel = yrel;
    callback_(&event_);
  }
  void button(uint8_t kind, uint8_t button) {
    event_.kind = kind;
    event_.button.button = button;
    callback_(&event_);
  }
  void key(uint8_t kind, uint16_t key) {
    event_.kind = kind;
    event_.key.key = key;
    callback_(&event_);
  }

private:
  koinput_event event_{};
  koinput_event_callback callback_;
};

void translate_mouse(const RAWMOUSE &mouse, Sender send) {
  // MOUSE_MOVE_RELATIVE is 0, so this is an equality test: any flag, such as absolute movement,
  // skips the motion but not the buttons. A move of (5, -3) goes out as (5, 0), then (0, -3).
  if (mouse.usFlags == MOUSE_MOVE_RELATIVE) {
    if (mouse.lLastX != 0) {
      send.motion(static_cast<int16_t>(mouse.lLastX), 0);
    }
    if (mouse.lLastY != 0) {
      send.motion(0, static_cast<int16_t>(mouse.lLastY));
    }
  }
  for (const ButtonBit &bit : button_bits) {
    if ((mouse.usButtonFlags & bit.flag) != 0) {
      send.button(bit.kind, bit.button);
    }
  }
  for (const Wheel &wheel : wheels) {
    if ((mouse.usButtonFlags & wheel.flag) == 0) {
      continue;
    }
    // Both wheels share usButtonData, so a zero amount rules out the second one too.
    if (mouse.usButtonData == 0) {
      return;
    }
    // The amount is signed in an unsigned field: 0xFF88 is -120, which gives button 7 on the
    // vertical wheel.
    const uint8_t button = static_cast<int16_t>(mouse.usButtonData) > 0 ? wheel.positive : wheel.negative;
    send.button(mouse_button_down, button);
    send.button(mouse_button_up, button);
  }
}

void translate_keyboard(const RAWKEYBOARD &keyboard, uint8_t *key_state, Sender send) {
  // The key indexes the 256 bytes of key_state, so it must stay below 256; 0 means no key.
  const uint16_t key = mkb_scancode_to_key(keyboard.Flags, keyboard.MakeCode);
  if (key == 0) {
    return;
  }
  // A release is sent even when no press was recorded, as for a key already held at start-up.
  if ((keyboard.Flags & RI_KEY_BREAK) != 0) {
    key_state[key] = 0;
    send.key(key_up, key);
  } else if (key_state[key] == 0) { // a held key's typematic repeats are dropped
    key_state[key] = 1;
    send.key(key_down, key);
  }
}

template <class Entry> int32_t find_device(const Entry *entries, uint32_t count, HANDLE device) {
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].device == device) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

} // namespace

void rawinput_translate(const RAWINPUT *record, size_t size, rawinput_keyboard_entry *keyboards,
                        uint32_t keyboard_count, const rawinput_mouse_entry *mice, uint32_t mouse_count,
                        koinput_event_callback callback) {
  // The header must be complete before its type and device can be read.
  if (size < sizeof(RAWINPUTHEADER)) {
    return;
  }
  const RAWINPUTHEADER &header = record->header;
  if (header.dwType == RIM_TYPEMOUSE && size >= mouse_record_size) {
    const int32_t which = find_device(mice, mouse_count, header.hDevice);
    if (which >= 0) {
      translate_mouse(record->data.mouse, Sender(static_cast<uint8_t>(which), callback));
    }
  } else if (header.dwType == RIM_TYPEKEYBOARD && size >= keyboard_record_size) {
    const int32_t which = find_device(keyboards, keyboard_count, header.hDevice);
    if (which >= 0) {
      translate_keyboard(record->data.keyboard, keyboards[which].key_state,
                         Sender(static_cast<uint8_t>(which), callback));
    }
  }
}

char *rawinput_name_to_instance_id(char *name) {
  while (*name == '?' || *name == '\\') {
    ++name;
  }
  // Stops at the brace, so the GUID is cut off along with the separator before it: "A#B#{g}"
  // becomes "A\B".
  char *at = name;
  for (; *at != '\0' && *at != '{'; ++at) {
    if (*at == '#') {
      *at = '\\';
    }
  }
  if (*at == '{') {
    *at = '\0';
    // Without the first test, a name starting with '{' would be read before its beginning.
    if (at > name && at[-1] == '\\') {
      at[-1] = '\0';
    }
  }
  return name;
}

// Needs the raw name: rawinput_name_to_instance_id replaces the '#' that this looks for.
bool rawinput_is_remote_desktop(const char *name) { return std::strstr(name, "Root#RDP_") != nullptr; }
