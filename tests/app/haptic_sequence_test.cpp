// koinput_haptic_test end to end, as a process: whole sequences, which take
// their real time (21 s per family).
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using program_run::HapticCall;
using program_run::Line;
using program_run::Result;

const char *const prompt = "Select the joystick to test: ";

SDL_HapticEffect effect(Uint16 type) {
  SDL_HapticEffect e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  if (type != SDL_HAPTIC_LEFTRIGHT) {
    e.condition.direction.type = SDL_HAPTIC_STEERING_AXIS;
    e.condition.length = SDL_HAPTIC_INFINITY;
  }
  return e;
}

SDL_HapticEffect rumble(Uint16 weak, Uint16 strong) {
  SDL_HapticEffect e = effect(SDL_HAPTIC_LEFTRIGHT);
  e.leftright.small_magnitude = weak;
  e.leftright.large_magnitude = strong;
  return e;
}

SDL_HapticEffect constant(Sint16 level) {
  SDL_HapticEffect e = effect(SDL_HAPTIC_CONSTANT);
  e.constant.level = level;
  return e;
}

SDL_HapticEffect condition(Uint16 type, Sint16 right_coeff, Sint16 left_coeff) {
  SDL_HapticEffect e = effect(type);
  e.condition.left_sat[0] = 0xFFFF;
  e.condition.right_sat[0] = 0xFFFF;
  e.condition.right_coeff[0] = right_coeff;
  e.condition.left_coeff[0] = left_coeff;
  return e;
}

struct Setting {
  const char *announcement;
  SDL_HapticEffect effect;
};

const std::vector<Setting> rumble_sequence = {
    {"Playing weak rumble effect.", rumble(0x7FFF, 0)},
    {"Playing strong rumble effect.", rumble(0, 0x7FFF)},
    {"Stop rumble effect.", rumble(0, 0)},
};

const std::vector<Setting> full_sequence = {
    rumble_sequence[0],
    rumble_sequence[1],
    rumble_sequence[2],
    {"Playing positive constant force.", constant(0x1FFF)},
    {"Playing negative constant force.", constant(-8192)},
    {"Stop constant force.", constant(0)},
    {"Playing right spring force.", condition(SDL_HAPTIC_SPRING, 0x7FFF, 0)},
    {"Playing left spring force.", condition(SDL_HAPTIC_SPRING, 0, 0x7FFF)},
    {"Stop spring force.", condition(SDL_HAPTIC_SPRING, 0, 0)},
    {"Playing right damper force.", condition(SDL_HAPTIC_DAMPER, 0x7FFF, 0)},
    {"Playing left damper force.", condition(SDL_HAPTIC_DAMPER, 0, 0x7FFF)},
    {"Stop damper force.", condition(SDL_HAPTIC_DAMPER, 0, 0)},
};

bool same_effect(const SDL_HapticEffect &a, const SDL_HapticEffect &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The lines before the announcements: the list, and the prompt that the timer
// module's resolution line follows on the same line.
void expect_list_and_prompt(const Result &result, const std::vector<std::string> &list) {
  ASSERT_GT(result.lines.size(), list.size() + 1) << result.out;
  EXPECT_EQ(result.lines[0].text, "Joysticks:");
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(result.lines[i + 1].text, list[i]);
  }
  EXPECT_EQ(result.lines[list.size() + 1].text.rfind(std::string(prompt) + "Timer resolution: min=", 0), 0u)
      << result.lines[list.size() + 1].text;
}

// The time between two announcements: the program counts 10 ms turns, and a
// turn that a loaded machine delays is not made up, so the steps may stretch
// a little but never shrink.
void expect_interval(long long from_ms, long long to_ms, long long expected_ms) {
  EXPECT_GE(to_ms - from_ms, expected_ms - 50);
  EXPECT_LE(to_ms - from_ms, expected_ms + 300 + expected_ms / 20);
}

// Every setting is announced, then updated and run on the device, with the
// settings 10 s apart and a family's next setting 1 s after its stop.
void expect_sequence(const Result &result, size_t first_line, const std::vector<Setting> &sequence) {
  ASSERT_EQ(result.lines.size(), first_line + sequence.size() + 1) << result.out;
  const std::vector<HapticCall> updates = result.calls("update");
  const std::vector<HapticCall> runs = result.calls("run");
  ASSERT_EQ(updates.size(), sequence.size());
  ASSERT_EQ(runs.size(), sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE(sequence[i].announcement);
    const Line &line = result.lines[first_line + i];
    EXPECT_EQ(line.text, sequence[i].announcement);
    if (i > 0) {
      expect_interval(result.lines[first_line + i - 1].ms, line.ms, i % 3 == 0 ? 1000 : 10000);
    }
    EXPECT_TRUE(same_effect(updates[i].effect, sequence[i].effect));
    EXPECT_NEAR(updates[i].ms, line.ms, 100);
    EXPECT_EQ(runs[i].id, updates[i].id);
    EXPECT_EQ(runs[i].iterations, 1u);
  }
  EXPECT_EQ(result.lines.back().text, "Exiting");
  expect_interval(result.lines[first_line + sequence.size() - 1].ms, result.lines.back().ms, 1000);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.calls("close").size(), result.calls("open").size()); // every haptic device closed
}

TEST(HapticSequence, RumbleOnlyJoystickPlaysItsFamilyAndEndsAfterAbout21Seconds) {
  const Result result = program_run::run("Quiet Stick;Rumble Pad:r", "1\n");
  expect_list_and_prompt(result, {"  0 Quiet Stick(0) and has haptic effects: { none }",
                                  "  1 Rumble Pad(0) and has haptic effects: { rumble, }"});
  expect_sequence(result, 4, rumble_sequence);
  for (const HapticCall &call : result.calls("update")) {
    EXPECT_EQ(call.joystick, "Rumble Pad");
  }
}

TEST(HapticSequence, AllFourFamiliesPlayInOrder) {
  const Result result = program_run::run("Full Pad:dscr", "0\n", {}, 200000);
  expect_list_and_prompt(result, {"  0 Full Pad(0) and has haptic effects: { rumble, constant, spring, damper, }"});
  expect_sequence(result, 3, full_sequence);
}

} // namespace
