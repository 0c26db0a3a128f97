// The Steam Controller driver's handle_report over any previous report and
// any byte sequence. The first 64 bytes of the input, with the input header
// put in, become the device's previous report; the rest is the report. Every
// event must be a button or axis event of this device with fields in range
// and nothing else in its record; an accepted report is kept, so handing it
// in again sends nothing; a rejected one sends nothing at all.
#include <koinput/koinput_event.h>
#include <koinput/steam_controller.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int size = STEAM_CONTROLLER_REPORT_SIZE;
// An entry that no joystick owns: its events carry the low 8 bits of -1.
constexpr int device = 7;
constexpr uint8_t which = 0xFF;

int events = 0;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The record holds nothing past the fields of its kind.
void check_rest_zero(const koinput_event *event, size_t used) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(event);
  for (size_t i = used; i < sizeof *event; ++i) {
    check(bytes[i] == 0);
  }
}

int check_event(const koinput_event *event) {
  ++events;
  check(event->common.which == which);
  switch (event->kind) {
  case joystick_axis:
    check(event->jaxis.axis < 8);
    check_rest_zero(event, sizeof event->jaxis);
    break;
  case joystick_button_down:
  case joystick_button_up:
    check(event->jbutton.button < 24);
    check_rest_zero(event, sizeof event->jbutton);
    break;
  default:
    check(false);
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length) {
  steam_controller_driver.start(check_event);
  std::array<uint8_t, size> previous{};
  std::memcpy(previous.data(), data, length < size ? length : size);
  previous[2] = 0x01;
  previous[3] = 0x3C;
  check(steam_controller_driver.handle_report(device, previous.data(), size) == 0);
  const size_t rest = length > size ? length - size : 0;
  // A copy of its own, so that reading past the report is caught.
  std::vector<uint8_t> report(data + length - rest, data + length);
  events = 0;
  const int result = steam_controller_driver.handle_report(device, report.data(), static_cast<int>(rest));
  check(result == 0 || result == -1);
  check(result == 0 || events == 0);
  if (result == 0) {
    events = 0;
    check(steam_controller_driver.handle_report(device, report.data(), static_cast<int>(rest)) == 0);
    check(events == 0);
  }
  return 0;
}
