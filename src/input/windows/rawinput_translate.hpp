// The pure halves of the raw input source: a record turned into events, and a
// raw input device name turned into the device's instance id.
#pragma once

#include <windows.h>

#include <koinput/koinput_event.h>

#include <cstddef>
#include <cstdint>

struct rawinput_keyboard_entry {
  HANDLE device;
  char *name;
  uint8_t *key_state; // 256 bytes, 1 for each key code held down
};

struct rawinput_mouse_entry {
  HANDLE device;
  char *name;
};

// Sends the events of one record of `size` bytes from a device of the tables
// to `callback`; a record too short for its type, of another type, or from a
// device not in the tables gives none.
void rawinput_translate(const RAWINPUT *record, size_t size, rawinput_keyboard_entry *keyboards,
                        uint32_t keyboard_count, const rawinput_mouse_entry *mice, uint32_t mouse_count,
                        koinput_event_callback callback);

// "\\?\HID#VID_1234&PID_5678#7&2A1B&0&0000#{guid}" becomes
// "HID\VID_1234&PID_5678\7&2A1B&0&0000", in place; the result starts past
// the leading '\' and '?' and always ends within the name.
char *rawinput_name_to_instance_id(char *name);

// True for the virtual keyboard and mouse of a remote-desktop connection,
// told by their raw input name ("\\?\Root#RDP_KBD#...").
bool rawinput_is_remote_desktop(const char *name);
