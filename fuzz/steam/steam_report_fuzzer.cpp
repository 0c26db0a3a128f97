// The Steam Controller driver over any previous report, any report and any
// re-entry from the event callback, through the whole road of a report: a
// fixture controller's node, the device table's read, the polling loop, the
// HID joystick layer and the driver. The callback re-enters the layer as the
// input core does (koinput_quit ends with hidinput_quit, koinput_init starts
// with hidinput_init): the core's own start would add SDL's, some ten
// milliseconds a time, to every input that quits.
//
// Input, short inputs being the common case: byte 0 gives the report's
// length (0 for the full 64 bytes, then 1, 2 ... 63); byte 1 how many
// action bytes follow (0 to 15), one per event of the report in turn, saying
// what the callback does after that event: nothing, quit, close the
// controller through its driver, run the periodic task, or quit and start
// again; then the report, its header bytes given as a difference from the
// input header so that zeros make a valid one; then the previous report
// (zeros: an idle controller), where the input header is always put in.
// Missing bytes are zero. Checked:
// - every event is a button or axis event of joystick 0 with fields in range
//   and nothing else in its record;
// - once the callback has quit or closed the controller, not one more event
//   of that report comes (and under AddressSanitizer, nothing reads the read
//   buffer that the close freed);
// - an accepted report that nothing cut short is kept, so that the same
//   report again sends nothing; a report rejected sends nothing at all;
// - after a start again from within the callback, the controller is idle:
//   the report being delivered left nothing behind.
#include "support/hid_fixture.hpp"

#include <koinput/hidinput.h>
#include <koinput/koinput.h>
#include <koinput/koinput_event.h>
#include <koinput/sdlinput.h>
#include <koinput/steam_controller.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace {

constexpr int size = STEAM_CONTROLLER_REPORT_SIZE;
// The controller is the only joystick: index 0, and kohid device 0.
constexpr uint8_t which = 0;
constexpr int device = 0;
// Bytes 2 and 3 of every input report.
constexpr std::array<std::pair<size_t, uint8_t>, 2> input_header{{{2, 0x01}, {3, 0x3C}}};

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

enum class Action : uint8_t { none, quit, close, periodic, restart, count };

// What the callback does at each event of the delivery under test.
std::span<const uint8_t> actions;
bool acting = false;
size_t events = 0;
// Set once the callback has quit or closed the controller.
bool ended = false;
bool running = false;

int on_event(const koinput_event *event);

void quit() {
  hidinput_quit();
  // The controller's joystick stays registered until the core stops.
  sdlinput_quit();
  running = false;
}

void start() {
  check(hidinput_init(on_event) == 0, "hidinput_init");
  check(sdlinput_joystick_count() == 1, "the controller is the one joystick");
  running = true;
}

// The record holds nothing past the fields of its kind.
void check_rest_zero(const koinput_event *event, size_t used) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(event);
  for (size_t i = used; i < sizeof *event; ++i) {
    check(bytes[i] == 0, "nothing past the event's fields");
  }
}

void act(Action action) {
  switch (action) {
  case Action::quit:
    quit();
    ended = true;
    break;
  case Action::close:
    steam_controller_driver.close_device(device);
    // The layer still holds the device; the next input starts again.
    running = false;
    ended = true;
    break;
  case Action::periodic:
    koinput_periodic_task();
    break;
  case Action::restart:
    quit();
    start();
    ended = true;
    break;
  default:
    break;
  }
}

int on_event(const koinput_event *event) {
  check(!ended, "an event after the callback ended the delivery");
  check(event->common.which == which, "the controller's joystick");
  switch (event->kind) {
  case joystick_axis:
    check(event->jaxis.axis < 8, "axis in range");
    check_rest_zero(event, sizeof event->jaxis);
    break;
  case joystick_button_down:
  case joystick_button_up:
    check(event->jbutton.button < 24, "button in range");
    check_rest_zero(event, sizeof event->jbutton);
    break;
  default:
    check(false, "a joystick button or axis event");
  }
  const size_t index = events++;
  if (acting && index < actions.size()) {
    act(static_cast<Action>(actions[index] % static_cast<uint8_t>(Action::count)));
  }
  return 0;
}

// Made once for the process; at its end the core stops before the root goes.
struct Rig {
  ~Rig() { quit(); }
  kotest::HidFixture fixture;
  kotest::HidDevice *controller = nullptr;
  std::unique_ptr<kotest::LoopRunner> loop;
};
std::unique_ptr<Rig> rig;

// The bytes that the library has not read from the node yet.
int unread() {
  int queued = 0;
  check(ioctl(rig->controller->connection(2000), SIOCOUTQ, &queued) == 0, "SIOCOUTQ on the node");
  return queued;
}

// Sends one report and runs the loop until the library has read it. A read
// completes within the pass that finds it, with its callback, so a node read
// empty is a report delivered.
size_t deliver(std::span<const uint8_t> report, bool with_actions) {
  events = 0;
  ended = false;
  acting = with_actions;
  check(rig->controller->send(report), "the report is sent");
  for (int pass = 0; unread() > 0; ++pass) {
    check(pass < 100, "the report is read");
    rig->loop->stop();
    rig->loop->run(1000);
  }
  acting = false;
  return events;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kotest::HidDeviceSpec spec;
  spec.vendor = 0x28DE;
  spec.product = 0x1102;
  spec.interface_number = 0;
  spec.name = "Valve Software Steam Controller";
  spec.descriptor = kotest::vendor_descriptor(size, size);
  rig = std::make_unique<Rig>();
  rig->controller = &rig->fixture.add_hid(0, spec);
  rig->loop = std::make_unique<kotest::LoopRunner>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length) {
  if (!running) {
    quit();
    start();
  }
  // The input's fields in turn, each taken whole or zero-filled.
  std::span<const uint8_t> input(data, length);
  const auto take = [&input](size_t count) {
    const std::span<const uint8_t> field = input.first(std::min(count, input.size()));
    input = input.subspan(field.size());
    return field;
  };
  const auto byte = [&take] {
    const std::span<const uint8_t> field = take(1);
    return field.empty() ? uint8_t{0} : field[0];
  };
  // Not longer: a read cuts a longer report to the input report's size.
  const size_t report_length = 1 + (byte() + size - 1) % size;
  actions = take(byte() % 16);
  std::vector<uint8_t> report(report_length, 0);
  const std::span<const uint8_t> report_bytes = take(report_length);
  std::copy(report_bytes.begin(), report_bytes.end(), report.begin());
  std::array<uint8_t, size> previous{};
  const std::span<const uint8_t> previous_bytes = take(size);
  std::copy(previous_bytes.begin(), previous_bytes.end(), previous.begin());
  for (const auto &[offset, value] : input_header) {
    if (offset < report.size()) {
      report[offset] ^= value;
    }
    previous[offset] = value;
  }
  deliver(previous, false);
  const size_t sent = deliver(report, true);

  // A read gives a whole input report: a shorter one arrives zero-filled.
  const bool accepted = std::ranges::all_of(input_header, [&report](const auto &field) {
    return field.first < report.size() && report[field.first] == field.second;
  });
  check(accepted || sent == 0, "a rejected report sends nothing");
  if (!ended && running) {
    check(deliver(report, false) == 0, "an accepted report is kept; a rejected one changes nothing");
  } else if (running) {
    // Started again: an idle controller, whatever the cut report held.
    std::array<uint8_t, size> idle{};
    for (const auto &[offset, value] : input_header) {
      idle[offset] = value;
    }
    check(deliver(idle, false) == 0, "a start again begins idle");
  }
  return 0;
}
