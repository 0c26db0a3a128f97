#include <winsock2.h>

#include <koinput/hidinput.h>
#include <koinput/kohid.h>
#include <koinput/koinput.h>
#include <koinput/steam_controller.h>

#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int report_size = STEAM_CONTROLLER_REPORT_SIZE;
constexpr int state_count = 256; // one per kohid device id

struct steam_controller_state {
  int32_t opened;
  int32_t joystick; // -1 when none
  uint8_t previous_report[report_size];
  // Changes at every open and close: the event callback may close the device
  // (koinput_quit) or even open it again while a report is being delivered.
  uint32_t generation;
};

constexpr hidinput_match steam_controller_ids[] = {
    {0x28DE, 0x1102, -1}, // wired: every interface
    {0x28DE, 0x1142, 1},  // wireless receiver: one interface per paired controller
    {0x28DE, 0x1142, 2},
    {0x28DE, 0x1142, 3},
    {0x28DE, 0x1142, 4},
    {0, 0, 0},
};
static_assert(std::size(steam_controller_ids) == 6 && steam_controller_ids[5].vendor_id == 0,
              "five devices and the end of the table");

// Bytes 2-3 of every input report, read as one 16-bit value in memory order.
constexpr uint16_t input_report_header = 0x013C;

// Byte 10 bits with a role beyond their own button.
constexpr int flags_byte = 10;
constexpr uint8_t pair_selector = 0x08; // bytes 16-19 feed axes 2/3 when set, 6/7 when clear
constexpr uint8_t suppressor = 0x40;    // when it changes, a change of `suppressed` in the same report is not told
constexpr uint8_t suppressed = 0x02;

// A 16-bit axis: its number, its offset in the report, and whether the
// controller's direction is the opposite of the joystick's.
struct axis16 {
  uint8_t axis;
  int offset;
  bool negated;
};

constexpr axis16 shared_first_pair[] = {{2, 16, false}, {3, 18, true}};
constexpr axis16 own_pair[] = {{4, 20, false}, {5, 22, true}};
constexpr axis16 shared_second_pair[] = {{6, 16, false}, {7, 18, true}};

steam_controller_state states[state_count];
koinput_event_callback event_cb = nullptr;

// Every open starts from an idle controller, so that nothing of an earlier
// session becomes the first report's baseline.
void reset(steam_controller_state &state, int32_t opened) {
  state.opened = opened;
  state.joystick = -1;
  std::memset(state.previous_report, 0, sizeof state.previous_report);
  ++state.generation;
}

void set_free(steam_controller_state &state) { reset(state, 0); }

// One report's delivery. It ends as soon as the callback has closed or
// re-opened the device: the read buffer is then freed, the previous report
// reset, and the remaining events would belong to a joystick that is gone.
struct Delivery {
  int device;
  uint32_t generation;
  uint8_t which;
  const uint8_t *report;
  const uint8_t *previous;
};

// False once the rest of the report must not be sent.
bool send(const Delivery &delivery, const koinput_event &event) {
  if (event_cb != nullptr) {
    event_cb(&event);
  }
  return states[delivery.device].generation == delivery.generation;
}

int16_t value16(const uint8_t *report, int offset) {
  return static_cast<int16_t>(report[offset] | report[offset + 1] << 8);
}

// -32768 has no opposite in 16 bits; the nearest one is taken.
int16_t opposite(int16_t value) { return value == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-value); }

bool send_axis(const Delivery &delivery, uint8_t axis, int16_t value) {
  koinput_event event{};
  event.jaxis.kind = joystick_axis;
  event.jaxis.which = delivery.which;
  event.jaxis.axis = axis;
  event.jaxis.value = value;
  return send(delivery, event);
}

bool send_buttons(const Delivery &delivery) {
  const uint8_t *report = delivery.report;
  const uint8_t *previous = delivery.previous;
  const bool suppressing = ((report[flags_byte] ^ previous[flags_byte]) & suppressor) != 0;
  koinput_event event{};
  event.jbutton.which = delivery.which;
  uint8_t button = 0;
  for (int byte = 8; byte <= 10; ++byte, button += 8) {
    unsigned int changed = report[byte] ^ previous[byte];
    if (suppressing && byte == flags_byte) {
      changed &= ~unsigned{suppressed};
    }
    // Most reports change no button at all.
    for (unsigned int bit = 0; changed != 0 && bit < 8; ++bit) {
      const unsigned int mask = 0x80u >> bit;
      if ((changed & mask) == 0) {
        continue;
      }
      changed &= ~mask;
      event.jbutton.kind = (report[byte] & mask) != 0 ? joystick_button_down : joystick_button_up;
      event.jbutton.button = static_cast<uint8_t>(button + bit);
      if (!send(delivery, event)) {
        return false;
      }
    }
  }
  return true;
}

bool send_byte_axis(const Delivery &delivery, uint8_t axis, int offset) {
  const uint8_t value = delivery.report[offset];
  return value == delivery.previous[offset] || send_axis(delivery, axis, static_cast<int16_t>(value * 32767 / 255));
}

template <size_t N> bool send_axes(const Delivery &delivery, const axis16 (&axes)[N]) {
  for (const axis16 &axis : axes) {
    const int16_t value = value16(delivery.report, axis.offset);
    if (value != value16(delivery.previous, axis.offset) &&
        !send_axis(delivery, axis.axis, axis.negated ? opposite(value) : value)) {
      return false;
    }
  }
  return true;
}

// The events of one report in their order; false when delivery was cut short.
bool send_changes(const Delivery &delivery) {
  if (!send_buttons(delivery) || !send_byte_axis(delivery, 0, 11) || !send_byte_axis(delivery, 1, 12)) {
    return false;
  }
  const bool selected = (delivery.report[flags_byte] & pair_selector) != 0;
  const bool was_selected = (delivery.previous[flags_byte] & pair_selector) != 0;
  if ((selected || was_selected) && !send_axes(delivery, shared_first_pair)) {
    return false;
  }
  if (!send_axes(delivery, own_pair)) {
    return false;
  }
  if (!selected) {
    return send_axes(delivery, shared_second_pair);
  }
  if (!was_selected) {
    // The pair has just moved to axes 2/3: axes 6/7 let go.
    for (const axis16 &axis : shared_second_pair) {
      if (!send_axis(delivery, axis.axis, 0)) {
        return false;
      }
    }
  }
  return true;
}

int steam_controller_start(koinput_event_callback callback) {
  event_cb = callback;
  return 0;
}

int steam_controller_open(const kohid_device_entry *device) {
  const int id = kohid_open_path(device->path);
  if (id < 0) {
    return -1;
  }
  steam_controller_state &state = states[id];
  if (state.opened) {
    kohid_close(id);
    return -1;
  }
  reset(state, 1);
  state.joystick = koinput_register_joystick("Valve Software Steam Controller", 0, nullptr);
  if (state.joystick < 0) {
    kohid_close(id);
    set_free(state);
    return -1;
  }
  return id;
}

int steam_controller_handle_report(int device, const void *bytes, int count) {
  if (static_cast<unsigned int>(device) >= state_count || count != report_size) {
    return -1;
  }
  const auto *report = static_cast<const uint8_t *>(bytes);
  uint16_t header;
  std::memcpy(&header, report + 2, sizeof header);
  if (header != htons(input_report_header)) {
    return -1;
  }
  steam_controller_state &state = states[device];
  const Delivery delivery{device, state.generation, static_cast<uint8_t>(state.joystick), report,
                          state.previous_report};
  if (send_changes(delivery)) {
    std::memcpy(state.previous_report, report, report_size);
  }
  return 0;
}

int steam_controller_close(int device) {
  if (static_cast<unsigned int>(device) >= state_count) {
    return -1;
  }
  steam_controller_state &state = states[device];
  if (state.opened) {
    kohid_close(device);
  }
  // The joystick stays with the input core, which has no way to drop one.
  set_free(state);
  return 0;
}

} // namespace

extern "C" const hidinput_driver_ops steam_controller_driver = {
    steam_controller_ids, steam_controller_start, steam_controller_open, steam_controller_handle_report,
    steam_controller_close,
};

[[gnu::constructor(104)]] static void steam_controller_register() {
  for (steam_controller_state &state : states) {
    set_free(state);
  }
  // hidinput_register has said why.
  if (hidinput_register(&steam_controller_driver) < 0) {
    std::exit(-1);
  }
}
