/*
 * Console side of the test programs: device lists and input events go to stdout, numbered answers
 * come from stdin, and a failed HID choice is told on stderr. print_event finds the device's name
 * and number through one helper per device kind, then prints by the kind of event.
 * choose_hid_device numbers the devices as it prints them, has read_choice hold the answer below
 * that count, and walks the same list again to the chosen entry.
 */
#include "console_utils.hpp"

#include <koinput/kohid.h>
#include <koinput/koinput.h>
#include <koinput/koinput_names.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

// Atomic because the console handler writes it from a thread of its own while the main loop reads
// it.
std::atomic<int> stop_flag{0};

namespace {

// `line` is a printf format that must take an int and then a string, the order in which
// list_devices passes index and name. `name` has to return null past the last device, since that
// ends the listing.
struct DeviceClass {
  const char *heading;
  const char *line;
  const char *(*name)(int);
};

constexpr DeviceClass device_classes[] = {
    {"Keyboards:", "  keyboard %d is named %s\n", koinput_keyboard_name},
    {"Mice:", "  mouse %d is named %s\n", koinput_mouse_name},
    {"Joysticks:", "  joystick %d is named %s\n", koinput_joystick_name},
};

struct Device {
  const char *name;
  unsigned int number;
};

Device keyboard(const koinput_event &event) {
  return {koinput_keyboard_name(event.common.which),
          static_cast<unsigned>(koinput_keyboard_number(event.common.which))};
}

Device mouse(const koinput_event &event) {
  return {koinput_mouse_name(event.common.which), static_cast<unsigned>(koinput_mouse_number(event.common.which))};
}

Device joystick(const koinput_event &event) {
  return {koinput_joystick_name(event.common.which),
          static_cast<unsigned>(koinput_joystick_number(event.common.which))};
}

// A device that is no longer listed still gets its line.
const char *shown(const char *name) { return name != nullptr ? name : "(null)"; }

// Wheel and extra buttons beyond the named ones show their code.
void print_mouse_button(const char *what, const koinput_event &event) {
  const Device device = mouse(event);
  const char *button = koinput_mouse_button_name(event.button.button);
  if (button != nullptr) {
    std::printf("Mouse: %s (%u) - %s: %s\n", shown(device.name), device.number, what, button);
  } else {
    std::printf("Mouse: %s (%u) - %s: %u\n", shown(device.name), device.number, what, event.button.button);
  }
}

} // namespace

void list_devices() {
  for (const DeviceClass &device_class : device_classes) {
    std::printf("%s\n", device_class.heading);
    int i = 0;
    // `i` rises only after a name was found, so it ends as the number of devices: with names at 0
    // and 1 and null at 2 it stops at 2, and 0 means that there were none.
    for (const char *name = device_class.name(0); name != nullptr; name = device_class.name(++i)) {
      std::printf(device_class.line, i, name);
    }
    if (i == 0) {
      std::printf("  none\n");
    }
  }
  std::fflush(stdout);
}

int print_event(const koinput_event *event) {
  switch (event->kind) {
  case key_down:
  case key_up: {
    const Device device = keyboard(*event);
    std::printf("Keyboard: %s (%u) - key %s: %s\n", shown(device.name), device.number,
                event->kind == key_down ? "down" : "up", koinput_key_name(event->key.key));
    // Key 1 is Escape. Only the press sets the flag; the release is just printed.
    if (event->kind == key_down && event->key.key == 1) {
      stop_flag = 1;
    }
    break;
  }
  case mouse_motion: {
    const Device device = mouse(*event);
    // One motion event gives a line for each axis that moved, so up to two, and none when both are
    // zero.
    if (event->motion.xrel != 0) {
      std::printf("Mouse: %s (%u) - axis x: %d\n", shown(device.name), device.number, event->motion.xrel);
    }
    if (event->motion.yrel != 0) {
      std::printf("Mouse: %s (%u) - axis y: %d\n", shown(device.name), device.number, event->motion.yrel);
    }
    break;
  }
  case mouse_button_down:
  case mouse_button_up:
    print_mouse_button(event->kind == mouse_button_down ? "button down" : "button up", *event);
    break;
  case joystick_axis: {
    const Device device = joystick(*event);
    std::printf("Joystick: %s (%u) - axis: %d value: %d\n", shown(device.name), device.number, event->jaxis.axis,
                event->jaxis.value);
    break;
  }
  case joystick_button_down:
  case joystick_button_up: {
    const Device device = joystick(*event);
    std::printf("Joystick: %s (%u) - button %s: %d\n", shown(device.name), device.number,
                event->kind == joystick_button_down ? "down" : "up", event->jbutton.button);
    break;
  }
  default:
    break;
  }
  std::fflush(stdout);
  return 0;
}

int read_choice(unsigned int count) {
  int c = std::getchar();
  while (c != EOF && std::isspace(c)) {
    c = std::getchar();
  }
  std::string number;
  if (c == '-' || c == '+') {
    number += static_cast<char>(c);
    c = std::getchar();
  }
  while (c != EOF && std::isdigit(c)) {
    number += static_cast<char>(c);
    c = std::getchar();
  }
  // The first character after the number goes back to stdin: "12abc" gives 12 and leaves "abc" for
  // the next read.
  if (c != EOF) {
    std::ungetc(c, stdin);
  }
  // scanf's "%d" wraps numbers beyond int silently; from_chars says so.
  const char *first = number.data() + (number.starts_with('+') ? 1 : 0);
  const char *last = number.data() + number.size();
  int value = -1;
  // from_chars takes a leading minus but no plus, so `first` has stepped over a plus. With no
  // digits, as at end of input or after a lone sign, it reports an error and the answer is -1.
  const auto [end, error] = std::from_chars(first, last, value);
  // The sign is tested before the cast, which would turn a negative value into a huge unsigned
  // one. With a count of 0 every number is refused.
  if (error != std::errc{} || end != last || value < 0 || static_cast<unsigned int>(value) >= count) {
    return -1;
  }
  return value;
}

char *choose_hid_device() {
  kohid_device_entry *list = kohid_enumerate(0, 0);
  if (list == nullptr) {
    std::fputs("No HID device detected!\n", stderr);
    return nullptr;
  }
  std::printf("Available HID devices:\n");
  unsigned int count = 0;
  for (const kohid_device_entry *entry = list; entry != nullptr; entry = entry->next) {
    std::printf("%u VID 0x%04x PID 0x%04x PATH %s\n", count++, entry->vendor_id, entry->product_id, entry->path);
  }
  std::printf("Select the HID device number: ");
  std::fflush(stdout);
  const int choice = read_choice(count);
  char *path = nullptr;
  if (choice >= 0) {
    const kohid_device_entry *entry = list;
    // The choice is below the count of entries, so the walk stays inside the list: choice 2
    // follows `next` twice from entry 0.
    for (int i = 0; i < choice; ++i) {
      entry = entry->next;
    }
    // Copied before the list is freed below, so that the path outlives it; strdup allocates with
    // malloc, hence the caller's free.
    path = strdup(entry->path);
    if (path == nullptr) {
      std::fputs("can't duplicate path.\n", stderr);
    }
  } else {
    std::fputs("Invalid choice.\n", stderr);
  }
  // Valid, invalid and failed choices all come through here, so the list is freed once in each
  // case.
  kohid_free_device_list(list);
  return path;
}
