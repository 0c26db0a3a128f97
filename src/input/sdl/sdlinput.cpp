#include <koinput/sdlinput.h>

#include "common/windows/report.hpp"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int table_size = SDLINPUT_TABLE_SIZE;
constexpr int family_count = 4;

struct Device {
  char *name; // external joysticks only
  SDL_Joystick *joystick;
  SDL_GameController *controller;
  SDL_Haptic *haptic;
  int haptic_bits;
  int effect_ids[family_count];
  koinput_haptic_callback haptic_callback;
  int button_count;
  int hat_count;
  uint8_t *hat_state;
  uint16_t vendor_id;
  uint16_t product_id;
  SDL_JoystickID instance_id;
};

Device devices[table_size];
int device_count;
int external_count;
int open_count;
// Instance id (modulo the table size) to device index; the entry's own
// instance id confirms a hit, since ids keep growing while SDL runs.
int instance_map[table_size];
uint8_t mkb_source;
SDL_Window *window;
koinput_event_callback event_callback;

// Events of the last batch that found no room among its records, kept at the
// front of the buffer for the next batch.
SDL_Event sdl_events[table_size];
int pending_events;
koinput_event records[table_size];
int record_count;
// Set while a batch is being delivered: the buffers above are in use then.
bool delivering;
// Counts the shut-downs, so that a delivery can tell that the event callback
// stopped the source (and maybe started it again) in the middle of a batch.
unsigned int session;

struct Family {
  Uint16 sdl_type;
  int bit;
};
// The order of creation; the index is the effect-id slot.
constexpr Family families[family_count] = {
    {SDL_HAPTIC_LEFTRIGHT, KOINPUT_HAPTIC_RUMBLE},
    {SDL_HAPTIC_CONSTANT, KOINPUT_HAPTIC_CONSTANT},
    {SDL_HAPTIC_SPRING, KOINPUT_HAPTIC_SPRING},
    {SDL_HAPTIC_DAMPER, KOINPUT_HAPTIC_DAMPER},
};

int family_slot(int bit) {
  for (int slot = 0; slot < family_count; ++slot) {
    if (families[slot].bit == bit) {
      return slot;
    }
  }
  return -1;
}

constexpr std::array<uint8_t, SDL_SCANCODE_SLEEP + 1> scancode_table = [] {
  std::array<uint8_t, SDL_SCANCODE_SLEEP + 1> table{};
  auto run = [&table](int first, std::initializer_list<uint8_t> codes) {
    for (const uint8_t code : codes) {
      table[first++] = code;
    }
  };
  run(0, {240});
  run(4, {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44});
  run(30, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  run(40, {28, 1, 14, 15, 57, 12, 13, 26, 27, 43, 43, 39, 40, 41, 51, 52, 53, 58});
  run(58, {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88});
  run(70, {210, 70, 119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103, 69});
  run(84, {98, 55, 74, 78, 96, 79, 80, 81, 75, 76, 77, 71, 72, 73, 82, 83});
  run(100, {86, 125, 116, 117});
  run(104, {183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194});
  run(117, {138, 139});
  run(120, {128, 129, 131, 137, 133, 135, 136, 113, 115, 114});
  run(133, {121});
  run(153, {222, 99, 223});
  run(182, {179, 180});
  run(224, {29, 42, 56, 125, 97, 54, 100, 126});
  run(258, {163, 165, 128, 164, 113});
  run(264, {150, 155, 140, 157, 217, 172, 158, 159, 128, 173, 156, 224, 225, 227, 228, 229, 230, 161, 142});
  return table;
}();
static_assert(scancode_table.size() == 283, "one key code per SDL scancode up to Sleep");
static_assert(scancode_table[SDL_SCANCODE_Z] == 44 && scancode_table[SDL_SCANCODE_F12] == 88 &&
                  scancode_table[SDL_SCANCODE_RGUI] == 126 && scancode_table[SDL_SCANCODE_SLEEP] == 142,
              "the runs of the scancode table line up with SDL's numbering");

bool in_table(int index) { return static_cast<unsigned>(index) < static_cast<unsigned>(device_count); }

bool sdl_device_open() { return open_count > external_count; }

// The idle form in which every family's effect is created: no strength,
// infinite length, so that a run keeps it on until the next command.
SDL_HapticEffect idle_effect(const Family &family) {
  SDL_HapticEffect effect;
  std::memset(&effect, 0, sizeof effect);
  effect.type = family.sdl_type;
  if (family.sdl_type == SDL_HAPTIC_LEFTRIGHT) {
    effect.leftright.length = SDL_HAPTIC_INFINITY;
  } else if (family.sdl_type == SDL_HAPTIC_CONSTANT) {
    effect.constant.direction.type = SDL_HAPTIC_STEERING_AXIS;
    effect.constant.length = SDL_HAPTIC_INFINITY;
  } else {
    effect.condition.direction.type = SDL_HAPTIC_STEERING_AXIS;
    effect.condition.length = SDL_HAPTIC_INFINITY;
  }
  return effect;
}

// A command rewrites the whole effect of its family; conditions use the first axis.
SDL_HapticEffect command_effect(const koinput_event &command, int slot) {
  SDL_HapticEffect effect = idle_effect(families[slot]);
  switch (command.kind) {
  case haptic_rumble:
    effect.leftright.length = 0;
    effect.leftright.large_magnitude = command.rumble.strong;
    effect.leftright.small_magnitude = command.rumble.weak;
    break;
  case haptic_constant:
    effect.constant.level = command.constant.level;
    break;
  default: {
    const koinput_haptic_condition_event &condition = command.spring;
    effect.condition.right_sat[0] = condition.right_saturation;
    effect.condition.left_sat[0] = condition.left_saturation;
    effect.condition.right_coeff[0] = condition.right_coeff;
    effect.condition.left_coeff[0] = condition.left_coeff;
    if (command.kind == haptic_spring) {
      effect.condition.deadband[0] = condition.deadband;
      effect.condition.center[0] = condition.center;
    }
    break;
  }
  }
  return effect;
}

void open_haptic(int index, SDL_Joystick *joystick) {
  Device &device = devices[index];
  device.haptic_bits = 0;
  for (int &id : device.effect_ids) {
    id = -1;
  }
  SDL_Haptic *haptic = SDL_HapticOpenFromJoystick(joystick);
  if (haptic == nullptr) {
    return;
  }
  const unsigned int supported = SDL_HapticQuery(haptic);
  for (int slot = 0; slot < family_count; ++slot) {
    const Family &family = families[slot];
    if ((supported & family.sdl_type) == 0) {
      continue;
    }
    SDL_HapticEffect effect = idle_effect(family);
    const int id = SDL_HapticNewEffect(haptic, &effect);
    if (id < 0) {
      report_library_error("SDL_HapticNewEffect", SDL_GetError());
      continue;
    }
    device.haptic = haptic;
    device.haptic_bits |= family.bit;
    device.effect_ids[slot] = id;
  }
  if (device.haptic_bits == 0) {
    SDL_HapticClose(haptic);
  }
}

// Takes the next free entry for SDL device i with its joystick handle;
// false when SDL gives it no usable instance id.
bool add_sdl_device(int i, SDL_Joystick *joystick) {
  const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
  if (id < 0) {
    return false;
  }
  const int index = device_count;
  Device &device = devices[index];
  device.instance_id = id;
  // SDL 2.26 keeps the ids in its own accessors rather than in fixed GUID bytes.
  device.vendor_id = SDL_JoystickGetDeviceVendor(i);
  device.product_id = SDL_JoystickGetDeviceProduct(i);
  open_haptic(index, joystick);
  instance_map[id % table_size] = index;
  ++device_count;
  return true;
}

int open_devices() {
  for (int i = 0; i < SDL_NumJoysticks() && device_count < table_size; ++i) {
    if (SDL_IsGameController(i)) {
      SDL_GameController *controller = SDL_GameControllerOpen(i);
      if (controller == nullptr) {
        report_library_error("SDL_GameControllerOpen", SDL_GetError(), koreport::Where::in("sdlinput_init"));
        return -1;
      }
      devices[device_count].controller = controller;
      if (!add_sdl_device(i, SDL_GameControllerGetJoystick(controller))) {
        devices[device_count].controller = nullptr;
        SDL_GameControllerClose(controller);
      }
      continue;
    }
    SDL_Joystick *joystick = SDL_JoystickOpen(i);
    if (joystick == nullptr) {
      continue;
    }
    Device &device = devices[device_count];
    device.joystick = joystick;
    if (!add_sdl_device(i, joystick)) {
      device.joystick = nullptr;
      SDL_JoystickClose(joystick);
      continue;
    }
    device.button_count = SDL_JoystickNumButtons(joystick);
    device.hat_count = SDL_JoystickNumHats(joystick);
    if (device.hat_count > 0) {
      device.hat_state = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(device.hat_count), 1));
      if (device.hat_state == nullptr) {
        std::fputs("Unable to allocate memory for joystick hats.\n", stderr);
        device.hat_count = 0;
      }
    }
  }
  return 0;
}

bool open_instance(int index, SDL_JoystickID id) {
  const Device &device = devices[index];
  return index < device_count && device.instance_id == id &&
         (device.joystick != nullptr || device.controller != nullptr);
}

// The entry of an SDL instance id that is still open, or -1.
int device_of_instance(SDL_JoystickID id) {
  if (id < 0) {
    return -1;
  }
  if (const int mapped = instance_map[id % table_size]; open_instance(mapped, id)) {
    return mapped;
  }
  for (int index = 0; index < device_count; ++index) {
    if (open_instance(index, id)) {
      return index;
    }
  }
  return -1;
}

// Plain joysticks only: a game controller's raw joystick events are dropped
// in favour of its controller events.
int plain_joystick(SDL_JoystickID id) {
  const int index = device_of_instance(id);
  return index >= 0 && devices[index].joystick != nullptr ? index : -1;
}

int controller(SDL_JoystickID id) {
  const int index = device_of_instance(id);
  return index >= 0 && devices[index].controller != nullptr ? index : -1;
}

koinput_event &append(uint8_t kind, uint8_t which) {
  koinput_event &record = records[record_count++];
  record = koinput_event{};
  record.common.kind = kind;
  record.common.which = which;
  return record;
}

void append_joystick_axis(int index, uint8_t axis, int16_t value) {
  if (index >= 0) {
    koinput_event &record = append(joystick_axis, static_cast<uint8_t>(index));
    record.jaxis.axis = axis;
    record.jaxis.value = value;
  }
}

void append_joystick_button(uint8_t kind, int index, uint8_t button) {
  if (index >= 0) {
    append(kind, static_cast<uint8_t>(index)).jbutton.button = button;
  }
}

// Wheels are a press and release of a wheel button, the horizontal wheel first.
int wheel_button(const SDL_MouseWheelEvent &wheel) {
  if (wheel.x != 0) {
    return wheel.x > 0 ? 9 : 8;
  }
  if (wheel.y != 0) {
    return wheel.y > 0 ? 6 : 7;
  }
  return -1;
}

// Appends the records of one SDL event; false when they do not fit, so that
// the event waits for the next batch.
bool translate(const SDL_Event &event) {
  switch (event.type) {
  case SDL_KEYDOWN:
  case SDL_KEYUP:
    append(event.type == SDL_KEYDOWN ? key_down : key_up, 0).key.key =
        sdlinput_key_code(static_cast<uint16_t>(event.key.keysym.scancode));
    break;
  case SDL_MOUSEMOTION: {
    koinput_event &record = append(mouse_motion, 0);
    record.motion.xrel = static_cast<int16_t>(event.motion.xrel);
    record.motion.yrel = static_cast<int16_t>(event.motion.yrel);
    break;
  }
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
    append(event.type == SDL_MOUSEBUTTONDOWN ? mouse_button_down : mouse_button_up, 0).button.button =
        event.button.button;
    break;
  case SDL_MOUSEWHEEL: {
    const int button = wheel_button(event.wheel);
    if (button < 0) {
      break;
    }
    if (record_count > table_size - 2) {
      return false;
    }
    append(mouse_button_down, 0).button.button = static_cast<uint8_t>(button);
    append(mouse_button_up, 0).button.button = static_cast<uint8_t>(button);
    break;
  }
  case SDL_JOYAXISMOTION:
    append_joystick_axis(plain_joystick(event.jaxis.which), event.jaxis.axis, event.jaxis.value);
    break;
  case SDL_JOYHATMOTION:
    if (const int index = plain_joystick(event.jhat.which); index >= 0) {
      koinput_event &record = append(joystick_hat, static_cast<uint8_t>(index));
      record.jhat.hat = event.jhat.hat;
      record.jhat.value = event.jhat.value;
    }
    break;
  case SDL_JOYBUTTONDOWN:
  case SDL_JOYBUTTONUP:
    append_joystick_button(event.type == SDL_JOYBUTTONDOWN ? joystick_button_down : joystick_button_up,
                           plain_joystick(event.jbutton.which), event.jbutton.button);
    break;
  case SDL_CONTROLLERAXISMOTION:
    append_joystick_axis(controller(event.caxis.which), event.caxis.axis, event.caxis.value);
    break;
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
    append_joystick_button(event.type == SDL_CONTROLLERBUTTONDOWN ? joystick_button_down : joystick_button_up,
                           controller(event.cbutton.which), event.cbutton.button);
    break;
  default:
    break;
  }
  return true;
}

// Inserts a record before position at; false once the buffer is full.
bool insert_record(int at, const koinput_event &record) {
  std::memmove(&records[at + 1], &records[at], static_cast<size_t>(record_count - at) * sizeof records[0]);
  records[at] = record;
  ++record_count;
  return record_count < table_size;
}

// Replaces every hat record by presses and releases of buttons numbered after
// the joystick's own: up, right, down, left of hat h are buttons n + 4h to n + 4h + 3.
// A full buffer stops the pass: the remaining hat records go out as they are.
void hats_to_buttons() {
  int i = 0;
  while (i < record_count) {
    if (records[i].kind != joystick_hat) {
      ++i;
      continue;
    }
    const koinput_joystick_hat_event hat = records[i].jhat;
    Device &device = devices[hat.which];
    const bool has_state = hat.hat < device.hat_count;
    const uint8_t before = has_state ? device.hat_state[hat.hat] : 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t bit = static_cast<uint8_t>(1 << k);
      const bool now = (hat.value & bit) != 0;
      const bool was = (before & bit) != 0; // only a hat with state remembers a bit
      if (now == was) {
        continue;
      }
      koinput_event button{};
      button.jbutton.kind = now ? joystick_button_down : joystick_button_up;
      button.jbutton.which = hat.which;
      button.jbutton.button = static_cast<uint8_t>(device.button_count + 4 * hat.hat + k);
      if (!insert_record(i++, button)) {
        return;
      }
    }
    if (has_state) {
      device.hat_state[hat.hat] = hat.value;
    }
    std::memmove(&records[i], &records[i + 1], static_cast<size_t>(record_count - i - 1) * sizeof records[0]);
    --record_count;
  }
}

void close_device(Device &device) {
  if (device.name != nullptr) {
    std::free(device.name);
    device.name = nullptr;
    device.haptic_callback = nullptr;
    device.haptic_bits = 0;
    --external_count;
    --open_count;
    return;
  }
  if (device.haptic != nullptr) {
    SDL_HapticClose(device.haptic);
    device.haptic = nullptr;
    device.haptic_bits = 0;
  }
  if (device.joystick != nullptr) {
    SDL_JoystickClose(device.joystick);
    device.joystick = nullptr;
    std::free(device.hat_state);
    device.hat_state = nullptr;
  } else if (device.controller != nullptr) {
    SDL_GameControllerClose(device.controller);
    device.controller = nullptr;
  } else {
    return;
  }
  --open_count;
  // Only the close of the last SDL device ends the subsystems (an external
  // joystick's close must not take SDL's reference again); the window source
  // still needs them.
  if (!sdl_device_open() && mkb_source != 2) {
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC);
  }
}

} // namespace

extern "C" int sdlinput_register_joystick(const char *name, int haptic_bits, koinput_haptic_callback callback) {
  if (device_count >= table_size) {
    return -1;
  }
  char *copy = strdup(name != nullptr ? name : "");
  if (copy == nullptr) {
    report_failed("strdup");
    return -1;
  }
  Device &device = devices[device_count];
  device = Device{};
  device.name = copy;
  device.haptic_bits = haptic_bits;
  device.haptic_callback = callback;
  device.instance_id = -1;
  ++external_count;
  return device_count++;
}

extern "C" int sdlinput_init(uint8_t source, koinput_event_callback callback) {
  if (callback == nullptr) {
    std::fputs("callback cannot be NULL\n", stderr);
    return -1;
  }
  event_callback = callback;
  // SDL drops joystick input while none of its windows has the focus, and the
  // window source's 1x1 window never gets it: joysticks must work whatever
  // window the user is in.
  SDL_SetHintWithPriority(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1", SDL_HINT_OVERRIDE);
  if (SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) < 0) {
    report_library_error("SDL_Init", SDL_GetError());
    return -1;
  }
  mkb_source = source;
  if (source == 2) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0) {
      report_library_error("SDL_InitSubSystem", SDL_GetError());
      return -1;
    }
    window = SDL_CreateWindow(SDLINPUT_WINDOW_TITLE, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1, 1,
                              SDL_WINDOW_BORDERLESS);
    if (window == nullptr) {
      report_library_error("SDL_CreateWindow", SDL_GetError());
      return -1;
    }
  }
  // Extra mappings are optional: a missing or broken file leaves SDL's own.
  SDL_GameControllerAddMappingsFromRW(SDL_RWFromFile("gamecontrollerdb.txt", "rb"), 1);
  // Open externals plus the SDL devices opened now: an external closed before
  // the start holds a table entry but is no longer open.
  const int first_sdl_device = device_count;
  const int result = open_devices();
  open_count = external_count + (device_count - first_sdl_device);
  return result;
}

extern "C" const char *sdlinput_joystick_name(int index) {
  if (!in_table(index)) {
    return nullptr;
  }
  const Device &device = devices[index];
  if (device.name != nullptr) {
    return device.name;
  }
  if (device.controller != nullptr) {
    return SDL_GameControllerName(device.controller);
  }
  return device.joystick != nullptr ? SDL_JoystickName(device.joystick) : nullptr;
}

extern "C" int sdlinput_joystick_count(void) { return device_count; }

extern "C" int sdlinput_joystick_haptic(int index) { return in_table(index) ? devices[index].haptic_bits : -1; }

extern "C" int sdlinput_joystick_usb_ids(int index, uint16_t *vendor_id, uint16_t *product_id) {
  if (!in_table(index)) {
    return -1;
  }
  *vendor_id = devices[index].vendor_id;
  *product_id = devices[index].product_id;
  return 0;
}

extern "C" const char *sdlinput_mouse_name(int index) {
  return mkb_source == 2 && index == 0 ? "Window Events" : nullptr;
}

extern "C" const char *sdlinput_keyboard_name(int index) { return sdlinput_mouse_name(index); }

extern "C" int sdlinput_set_relative_mouse(int mode) {
  return SDL_SetRelativeMouseMode(mode == 1 ? SDL_TRUE : SDL_FALSE);
}

extern "C" void sdlinput_joystick_close(int index) {
  if (in_table(index)) {
    close_device(devices[index]);
  }
}

extern "C" void sdlinput_quit(void) { sdlinput_quit_keeping(0); }

extern "C" void sdlinput_quit_keeping(int kept) {
  kept = std::clamp(kept, 0, device_count);
  for (int index = kept; index < device_count; ++index) {
    close_device(devices[index]);
    devices[index] = Device{};
  }
  device_count = kept;
  // Only externals remain, none of them counted open before the next start.
  open_count = external_count;
  pending_events = 0;
  if (window != nullptr) {
    SDL_DestroyWindow(window);
    window = nullptr;
  }
  // The window and its keyboard and mouse are gone with SDL.
  mkb_source = 0;
  ++session;
  SDL_Quit();
}

extern "C" uint8_t sdlinput_key_code(uint16_t scancode) {
  return scancode < scancode_table.size() ? scancode_table[scancode] : 240;
}

extern "C" void sdl_peep_events(void) {
  if (delivering) {
    // A second fetch now would overwrite the records being delivered.
    report_message("called from within the event callback; ignored");
    return;
  }
  if (!sdl_device_open() && mkb_source != 2) {
    // What was left over belongs to devices that are closed now.
    pending_events = 0;
    return;
  }
  SDL_PumpEvents();
  const Uint32 first = mkb_source == 2 ? SDL_KEYDOWN : SDL_JOYAXISMOTION;
  const Uint32 last = mkb_source == 2 && !sdl_device_open() ? SDL_MOUSEWHEEL : SDL_CONTROLLERDEVICEREMAPPED;
  const int fetched =
      SDL_PeepEvents(&sdl_events[pending_events], table_size - pending_events, SDL_GETEVENT, first, last);
  if (fetched < 0) {
    report_library_error("SDL_PeepEvents", SDL_GetError());
    return;
  }
  const int total = pending_events + fetched;
  if (total == 0) {
    return;
  }
  record_count = 0;
  int used = 0;
  while (used < total && record_count < table_size && translate(sdl_events[used])) {
    ++used;
  }
  pending_events = 0;
  for (int i = used; i < total; ++i) {
    sdl_events[pending_events++] = sdl_events[i];
  }
  if (record_count < table_size) {
    hats_to_buttons();
  }
  delivering = true;
  const unsigned int started = session;
  for (int i = 0; i < record_count && session == started; ++i) {
    event_callback(&records[i]);
  }
  delivering = false;
}

extern "C" int sdlinput_joystick_set_haptic(const koinput_event *command) {
  if (!in_table(command->common.which)) {
    report_message("Invalid joystick id.");
    return -1;
  }
  const Device &device = devices[command->common.which];
  if (device.joystick == nullptr && device.controller == nullptr) {
    if (device.haptic_callback != nullptr) {
      return device.haptic_callback(command);
    }
    report_message("External joystick has no haptic callback.");
    return -1;
  }
  if (command->kind < haptic_rumble || command->kind > haptic_damper) {
    return 0;
  }
  const int slot = command->kind - haptic_rumble;
  if ((device.haptic_bits & families[slot].bit) == 0) {
    return 0;
  }
  SDL_HapticEffect effect = command_effect(*command, slot);
  const int id = device.effect_ids[slot];
  if (SDL_HapticUpdateEffect(device.haptic, id, &effect) != 0) {
    report_library_error("SDL_HapticUpdateEffect", SDL_GetError());
    return -1;
  }
  if (SDL_HapticRunEffect(device.haptic, id, 1) != 0) {
    report_library_error("SDL_HapticRunEffect", SDL_GetError());
    return -1;
  }
  return 0;
}

extern "C" int sdlinput_effect_id(int index, int haptic_bit) {
  const int slot = family_slot(haptic_bit);
  return slot < 0 || !in_table(index) ? -1 : devices[index].effect_ids[slot];
}
