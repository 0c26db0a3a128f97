// Event records for tests: a command with every field of a condition, and a
// callback that keeps every record it is given.
#pragma once

#include <koinput/koinput_event.h>

#include <vector>

namespace test_events {

// A spring or damper command with all six fields.
inline koinput_event condition(uint8_t kind, uint8_t which, uint16_t left_saturation, uint16_t right_saturation,
                               int16_t left_coeff, int16_t right_coeff, int16_t center, uint16_t deadband) {
  koinput_event command{};
  command.spring.kind = kind;
  command.spring.which = which;
  command.spring.left_saturation = left_saturation;
  command.spring.right_saturation = right_saturation;
  command.spring.left_coeff = left_coeff;
  command.spring.right_coeff = right_coeff;
  command.spring.center = center;
  command.spring.deadband = deadband;
  return command;
}

inline std::vector<koinput_event> delivered;

inline int capture(const koinput_event *event) {
  delivered.push_back(*event);
  return 0;
}

} // namespace test_events
