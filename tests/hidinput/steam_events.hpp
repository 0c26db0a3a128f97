// Steam Controller input reports for tests, and the recording event callback
// that the driver's events are checked with.
#pragma once

#include <koinput/koinput_event.h>
#include <koinput/steam_controller.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace steam_test {

using Report = std::array<uint8_t, STEAM_CONTROLLER_REPORT_SIZE>;

// A report with the input header and the given bytes set; all else zero.
Report report(std::initializer_list<std::pair<int, uint8_t>> bytes = {});
// The report with a little-endian 16-bit value at offset.
Report with16(Report report, int offset, int16_t value);

// One event as the driver sends it: kind, which, then button or axis and value.
struct Event {
  uint8_t kind;
  uint8_t which;
  uint8_t number;
  int16_t value;
  bool operator==(const Event &) const = default;
};
Event down(uint8_t button, uint8_t which = 0);
Event up(uint8_t button, uint8_t which = 0);
Event axis(uint8_t number, int16_t value, uint8_t which = 0);
std::string describe(const std::vector<Event> &events);

// Every event that reached record() since the last take(), in order. An event
// whose record holds anything beyond its kind's fields fails the test.
int record(const koinput_event *event);
std::vector<Event> take();

} // namespace steam_test
