#include <koinput/koinput.h>

#include <koinput/hidinput.h>
#include <koinput/mkb_source.h>
#include <koinput/sdlinput.h>

#include "common/windows/report.hpp"

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int list_size = KOINPUT_MAX_DEVICES;
constexpr size_t name_buffer_size = 256;

struct JoystickEntry {
  char *name;
  int number;
  uint8_t used;
  int type;
};

struct DeviceEntry {
  char *name;
  int number;
};

JoystickEntry joysticks[list_size];
DeviceEntry mice[list_size];
DeviceEntry keyboards[list_size];
char converted[name_buffer_size];
// Entries that the current run listed, released ones included.
int listed_joysticks;
int initialised;
int grabbed;
int mkb_mode;
koinput_event queue[list_size];
uint8_t queue_write;
uint8_t queue_read;

bool in_range(int index) { return static_cast<unsigned>(index) < static_cast<unsigned>(list_size); }

// A number counts only while its device is listed: before the start and after
// the quit every number query gives 0, although the entries keep theirs.
template <typename Entry> int listed_number(const Entry *list, int index) {
  return in_range(index) && list[index].name != nullptr ? list[index].number : 0;
}

// Longest prefix of text, at most limit bytes, that ends on a UTF-8 character boundary.
size_t utf8_prefix(const char *text, size_t limit) {
  size_t length = strnlen(text, limit);
  if (length == limit && text[length] != '\0') {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  return length;
}

// Device names come in ISO-8859-1; the lists hold UTF-8, at most 255 bytes
// and always terminated: a name that does not fit is cut after its last whole
// character. Without a converter the name is kept as it is, cut the same way.
const char *to_utf8(const char *name) {
  iconv_t converter = iconv_open("UTF-8", "ISO-8859-1");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    const size_t length = utf8_prefix(name, name_buffer_size - 1);
    std::memcpy(converted, name, length);
    converted[length] = '\0';
    return converted;
  }
  char *in = const_cast<char *>(name);
  size_t in_left = std::strlen(name) + 1; // the terminator is converted too
  char *out = converted;
  size_t out_left = name_buffer_size - 1; // the last byte is kept for a cut name's terminator
  if (iconv(converter, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
    *out = '\0'; // iconv stops before a character that does not fit
  }
  iconv_close(converter);
  return converted;
}

// The number of the new entry at index among the entries before it: one more
// than the nearest earlier entry of the same name, 0 for a new name.
template <typename Entry> int same_name_number(const Entry *list, int index, const char *name) {
  for (int earlier = index - 1; earlier >= 0; --earlier) {
    if (std::strcmp(list[earlier].name, name) == 0) {
      return list[earlier].number + 1;
    }
  }
  return 0;
}

// Stores the converted name at index; false when the copy fails.
template <typename Entry> bool list_device(Entry *list, int index, const char *name) {
  char *copy = strdup(to_utf8(name));
  if (copy == nullptr) {
    report_failed("strdup", koreport::Where::in("koinput_init"));
    return false;
  }
  list[index].number = same_name_number(list, index, copy);
  list[index].name = copy;
  return true;
}

struct Replacement {
  std::string_view prefix;
  const char *name;
  int type;
};
// Pads whose names are replaced, with the type they keep.
constexpr Replacement replacements[] = {
    {"PLAYSTATION(R)3 Controller", "Sony PLAYSTATION(R)3 Controller", KOINPUT_JOYSTICK_PS3},
    {"Microsoft X-Box One pad", "X360 Controller", KOINPUT_JOYSTICK_XBOXONE},
};

struct NamedType {
  const char *name;
  int type;
};
// Whole names (after conversion) that tell the type of any other pad.
constexpr NamedType named_types[] = {
    {"PS4 Controller", KOINPUT_JOYSTICK_PS4},
    {"X360 Controller", KOINPUT_JOYSTICK_XBOX360},
    {"XBOX 360 For Windows (Controller)", KOINPUT_JOYSTICK_XBOX360},
};

bool list_joystick(int index, const char *name) {
  JoystickEntry &entry = joysticks[index];
  entry.type = KOINPUT_JOYSTICK_OTHER;
  for (const Replacement &replacement : replacements) {
    if (std::string_view(name).starts_with(replacement.prefix)) {
      name = replacement.name;
      entry.type = replacement.type;
      break;
    }
  }
  if (!list_device(joysticks, index, name)) {
    return false;
  }
  for (const NamedType &named : named_types) {
    if (entry.type == KOINPUT_JOYSTICK_OTHER && std::strcmp(entry.name, named.name) == 0) {
      entry.type = named.type;
    }
  }
  return true;
}

template <typename Entry> void free_names(Entry *list) {
  for (int i = 0; i < list_size && list[i].name != nullptr; ++i) {
    std::free(list[i].name);
    list[i].name = nullptr;
  }
}

void release_joystick(int index) {
  std::free(joysticks[index].name);
  joysticks[index].name = nullptr;
  sdlinput_joystick_close(index);
}

void close_all_joysticks() {
  for (int i = 0; i < list_size; ++i) {
    if (joysticks[i].name != nullptr) {
      release_joystick(i);
    }
  }
  listed_joysticks = 0;
}

// Fills a list from index 0 up to the first device without a name: the
// number of entries, or -1 when one could not be stored.
template <typename Add> int build_list(const char *(*name_of)(int), Add add) {
  for (int i = 0; i < list_size; ++i) {
    const char *name = name_of(i);
    if (name == nullptr) {
      return i;
    }
    if (!add(i, name)) {
      return -1;
    }
  }
  return list_size;
}

bool build_lists() {
  const auto mouse = [](int i, const char *name) { return list_device(mice, i, name); };
  const auto keyboard = [](int i, const char *name) { return list_device(keyboards, i, name); };
  listed_joysticks = build_list(sdlinput_joystick_name, list_joystick);
  return listed_joysticks >= 0 && build_list(mkb_source_mouse_name, mouse) >= 0 &&
         build_list(mkb_source_keyboard_name, keyboard) >= 0;
}

} // namespace

extern "C" int koinput_register_joystick(const char *name, int haptic_bits, koinput_haptic_callback callback) {
  if (initialised) {
    report_message("this function can only be called before koinput_init");
    return -1;
  }
  return sdlinput_register_joystick(name, haptic_bits, callback);
}

extern "C" int koinput_init(uint8_t source, koinput_event_callback callback) {
  if (initialised) {
    report_message("already initialised: koinput_quit must come first");
    return -1;
  }
  const int registered = sdlinput_joystick_count();
  // HID joysticks register during hidinput_init, so they come first in the list.
  if (hidinput_init(callback) < 0) {
    return -1;
  }
  if (mkb_source_init(source, callback) < 0 || !build_lists()) {
    // Undo the partial start, so that a failed start leaves nothing open,
    // but keep what the application registered: a retry lists it again.
    free_names(joysticks);
    listed_joysticks = 0;
    koinput_free_mkb_names();
    mkb_source_quit_keeping(registered);
    hidinput_quit();
    return -1;
  }
  queue_write = 0;
  queue_read = 0;
  initialised = 1;
  return 0;
}

extern "C" void koinput_quit(void) {
  if (!initialised) {
    return;
  }
  close_all_joysticks();
  koinput_free_mkb_names();
  mkb_source_quit();
  hidinput_quit();
  initialised = 0;
}

extern "C" int koinput_periodic_task(void) {
  sdl_peep_events();
  return hidinput_poll();
}

extern "C" const char *koinput_joystick_name(int index) { return in_range(index) ? joysticks[index].name : nullptr; }

// A released joystick keeps its number, as it keeps its type, until the quit.
extern "C" int koinput_joystick_number(int index) {
  return in_range(index) && index < listed_joysticks ? joysticks[index].number : 0;
}

extern "C" int koinput_joystick_type(int index) { return in_range(index) ? joysticks[index].type : 0; }

extern "C" void koinput_joystick_set_used(int index) {
  if (in_range(index)) {
    joysticks[index].used = 1;
  }
}

extern "C" void koinput_release_unused(void) {
  for (int i = 0; i < list_size && joysticks[i].name != nullptr; ++i) {
    if (!joysticks[i].used) {
      release_joystick(i);
    }
  }
}

extern "C" int koinput_joystick_haptic(int index) { return sdlinput_joystick_haptic(index); }

extern "C" int koinput_joystick_set_haptic(const koinput_event *command) {
  return sdlinput_joystick_set_haptic(command);
}

extern "C" int koinput_joystick_usb_ids(int index, uint16_t *vendor_id, uint16_t *product_id) {
  return sdlinput_joystick_usb_ids(index, vendor_id, product_id);
}

extern "C" const char *koinput_mouse_name(int index) { return in_range(index) ? mice[index].name : nullptr; }

extern "C" const char *koinput_keyboard_name(int index) { return in_range(index) ? keyboards[index].name : nullptr; }

extern "C" int koinput_mouse_number(int index) { return listed_number(mice, index); }

extern "C" int koinput_keyboard_number(int index) { return listed_number(keyboards, index); }

extern "C" void koinput_free_mkb_names(void) {
  free_names(mice);
  free_names(keyboards);
}

extern "C" void koinput_grab(void) {
  mkb_source_grab(1);
  grabbed = 1;
}

extern "C" void koinput_grab_toggle(void) {
  grabbed = grabbed == 0 ? 1 : 0;
  mkb_source_grab(grabbed);
}

extern "C" void koinput_set_mkb_mode(int mode) { mkb_mode = mode; }

extern "C" int koinput_get_mkb_mode(void) { return mkb_mode; }

extern "C" uint8_t koinput_event_device(const koinput_event *event) {
  const bool keyboard_or_mouse = event->kind >= key_down && event->kind <= mouse_button_up;
  return keyboard_or_mouse && mkb_mode == 1 ? 0 : event->common.which;
}

extern "C" int koinput_queue_push(const koinput_event *event) {
  if (static_cast<uint8_t>(queue_write + 1) == queue_read) {
    return -1;
  }
  queue[queue_write++] = *event;
  return 0;
}

extern "C" int koinput_queue_pop(koinput_event *events, int n) {
  int count = 0;
  while (count < n && queue_read != queue_write) {
    events[count++] = queue[queue_read++];
  }
  return count;
}
