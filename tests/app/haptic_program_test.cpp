// koinput_haptic_test end to end, as a process.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>

namespace {

using program_run::HapticCall;
using program_run::Line;
using program_run::Result;

const char *const prompt = "Select the joystick to test: ";

TEST(HapticProgram, InvalidChoicesEndWithStatusMinusOne) {
  struct Case {
    const char *input;
    const char *text;
  };
  const Case cases[] = {
      {"abc\n", "Invalid choice.\n"},
      {"-1\n", "Invalid choice.\n"},
      {"3\n", "Invalid choice.\n"}, // the joystick count
      // Beyond the range of int: no wrapping onto 0, 2 or 1.
      {"4294967296\n", "Invalid choice.\n"},
      {"4294967298\n", "Invalid choice.\n"},
      {"-4294967295\n", "Invalid choice.\n"},
      {"99999999999999999999999\n", "Invalid choice.\n"},
      {"", "Invalid choice.\n"},
      {"1\n", "Joystick has no haptic capabilities.\n"},
      {"2\n", "Joystick has no haptic capabilities.\n"}, // a haptic device without any of the four
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    const Result result = program_run::run("Twin Pad:r;Quiet Stick;Sine Pad:x", c.input);
    EXPECT_EQ(result.out, "Joysticks:\n"
                          "  0 Twin Pad(0) and has haptic effects: { rumble, }\n"
                          "  1 Quiet Stick(0) and has haptic effects: { none }\n"
                          "  2 Sine Pad(0) and has haptic effects: { none }\n" +
                              std::string(prompt));
    EXPECT_EQ(result.err, c.text);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_TRUE(result.calls("update").empty());
    EXPECT_EQ(result.calls("close").size(), result.calls("open").size());
  }
}

TEST(HapticProgram, WithoutJoysticksEveryAnswerIsInvalid) {
  for (const char *input : {"0\n", "x\n"}) {
    const Result result = program_run::run("", input);
    EXPECT_EQ(result.out, "Joysticks:\n  none\n" + std::string(prompt));
    EXPECT_EQ(result.err, "Invalid choice.\n");
    EXPECT_EQ(result.exit_status, 255);
  }
}

// The program itself, without test joysticks: it lists what this machine has
// (SDL's devices, HID joysticks) and asks; a letter is no joystick.
TEST(HapticProgram, ProgramListsTheMachinesJoysticksAndAsks) {
  const Result result = program_run::run("", "x\n", {}, 60000, KOINPUT_HAPTIC_TEST_PRODUCT);
  ASSERT_FALSE(result.lines.empty());
  EXPECT_EQ(result.lines.front().text, "Joysticks:");
  EXPECT_EQ(result.lines.back().text, prompt);
  EXPECT_EQ(result.err, "Invalid choice.\n");
  EXPECT_EQ(result.exit_status, 255);
}

// Stops the program with a signal 2 s into the first setting.
Result interrupted(int signal_number, long long &sent_ms) {
  sent_ms = -1;
  return program_run::run("Twin Pad:r;Rumble Pad:rc", "1\n", [&](pid_t pid, const Line &line) {
    if (line.text == "Playing weak rumble effect.") {
      usleep(2000 * 1000);
      sent_ms = program_run::now_ms();
      kill(pid, signal_number);
    }
  });
}

// Ctrl-C (SIGINT) and SIGTERM alike.
TEST(HapticProgram, InterruptEndsTheRunWithinOnePeriodWithoutAStopCommand) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    long long sent = -1;
    const Result result = interrupted(signal_number, sent);
    ASSERT_GT(sent, 0);
    ASSERT_GE(result.lines.size(), 5u) << result.out;
    // The first command goes out in the first turn after the timer starts,
    // whose resolution line follows the prompt.
    EXPECT_EQ(result.lines[3].text.rfind(std::string(prompt) + "Timer resolution: min=", 0), 0u);
    EXPECT_EQ(result.lines[4].text, "Playing weak rumble effect.");
    EXPECT_LT(result.lines[4].ms - result.lines[3].ms, 100);
    EXPECT_EQ(result.lines.back().text, "Exiting");
    EXPECT_LT(result.lines.back().ms - sent, 250); // one 10 ms period, with room for a loaded machine
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<HapticCall> updates = result.calls("update");
    ASSERT_EQ(updates.size(), 1u); // the weak rumble only
    EXPECT_EQ(updates[0].joystick, "Rumble Pad");
    const std::vector<HapticCall> closes = result.calls("close");
    EXPECT_EQ(closes.size(), 2u);
    for (const HapticCall &close : closes) {
      EXPECT_GE(close.ms, sent);
    }
  }
}

TEST(HapticProgram, ClosingTheConsoleShutsDownCleanly) {
  long long sent = -1;
  const Result result = interrupted(SIGHUP, sent);
  ASSERT_GT(sent, 0);
  EXPECT_EQ(result.lines.back().text, "Exiting");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_LT(result.exit_ms - sent, 2000); // the main loop shut down, not the console's time-out
  EXPECT_EQ(result.calls("update").size(), 1u);
  EXPECT_EQ(result.calls("close").size(), 2u);
}

} // namespace
