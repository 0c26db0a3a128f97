/*
 * Builds input reports and collects the events that come of them. A test makes its bytes with
 * report() and with16() and hands them to the driver, whose callback record() checks each event
 * and adds it to one list shared by the whole program. take() empties that list, so call it before
 * the step to be measured, or older events are counted in. describe() turns events into text,
 * which makes a failed comparison readable.
 */
#include "steam_events.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace steam_test {

namespace {

std::vector<Event> recorded;

// The record that the driver must send for an event: its fields on zero.
koinput_event expected_record(const Event &event) {
  koinput_event record{};
  if (event.kind == joystick_axis) {
    record.jaxis.kind = event.kind;
    record.jaxis.which = event.which;
    record.jaxis.axis = event.number;
    record.jaxis.value = event.value;
  } else {
    record.jbutton.kind = event.kind;
    record.jbutton.which = event.which;
    record.jbutton.button = event.number;
  }
  return record;
}

} // namespace

Report report(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  Report result{};
  result[2] = 0x01;
  result[3] = 0x3C;
  // The given bytes are set after the header and may overwrite it, which is how tests make a wrong
  // header.
  for (const auto &[offset, value] : bytes) {
    result[offset] = value;
  }
  return result;
}

Report with16(Report report, int offset, int16_t value) {
  // Made unsigned before it is split: -5 becomes 0xFFFB and is stored as 0xFB, then 0xFF. The
  // offset must leave room for two bytes, as the array index is not checked.
  const auto bits = static_cast<uint16_t>(value);
  report[offset] = static_cast<uint8_t>(bits & 0xFF);
  report[offset + 1] = static_cast<uint8_t>(bits >> 8);
  return report;
}

Event down(uint8_t button, uint8_t which) { return {joystick_button_down, which, button, 0}; }
Event up(uint8_t button, uint8_t which) { return {joystick_button_up, which, button, 0}; }
Event axis(uint8_t number, int16_t value, uint8_t which) { return {joystick_axis, which, number, value}; }

std::string describe(const std::vector<Event> &events) {
  std::string text;
  // Appended piece by piece: GCC 12 at -O3 misreads a literal put in front
  // of a temporary string as an overlapping copy (-Wrestrict).
  for (const Event &event : events) {
    if (event.kind == joystick_axis) {
      text += "axis ";
      text += std::to_string(event.number);
      text += '=';
      text += std::to_string(event.value);
    } else {
      text += event.kind == joystick_button_down ? "down " : "up ";
      text += std::to_string(event.number);
    }
    text += '@';
    text += std::to_string(event.which);
    text += "; ";
  }
  return text;
}

int record(const koinput_event *event) {
  // The kind is read first because it decides which view of the record holds the other fields.
  const bool is_axis = event->kind == joystick_axis;
  const Event seen = is_axis ? Event{event->kind, event->jaxis.which, event->jaxis.axis, event->jaxis.value}
                             : Event{event->kind, event->jbutton.which, event->jbutton.button, 0};
  EXPECT_TRUE(is_axis || seen.kind == joystick_button_down || seen.kind == joystick_button_up)
      << "kind " << int{seen.kind};
  const koinput_event expected = expected_record(seen);
  EXPECT_EQ(std::memcmp(&expected, event, sizeof expected), 0) << "stray bytes in " << describe({seen});
  // Added even when a check above failed, so the order and count of events stay true.
  recorded.push_back(seen);
  return 0;
}

std::vector<Event> take() { return std::exchange(recorded, {}); }

} // namespace steam_test
