// Runs the haptic test's test build as a process: test joysticks in its
// environment, an answer on its stdin, its stdout lines timed as they arrive,
// its stderr, its exit status and the log of its haptic calls.
#pragma once

#include <SDL.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace program_run {

// Milliseconds on CLOCK_MONOTONIC, the clock of the haptic log.
long long now_ms();

struct Line {
  long long ms; // when its first byte arrived
  std::string text;
};

struct HapticCall {
  long long ms;
  std::string op; // open, query, new, update, run, close
  std::string joystick;
  int id;
  unsigned int iterations;
  SDL_HapticEffect effect;
};

struct Result {
  std::vector<Line> lines; // stdout, split at line ends (a last unfinished line too)
  std::string out;         // stdout as a whole
  std::string err;
  int exit_status = -1; // -1 when the process ended by a signal
  int signal = 0;
  long long exit_ms = 0;
  std::vector<HapticCall> haptic;

  std::vector<HapticCall> calls(const std::string &op) const;
  // The time of the first stdout line that starts with text, or -1.
  long long line_time(const std::string &text) const;
};

// Runs the program with KOINPUT_TEST_JOYSTICKS = joysticks and `input` on its
// stdin (then end of file). on_line sees every stdout line as it arrives with
// the process id, so that a test can signal the process. A run that passes
// limit_ms is killed (and the test fails). The program is the test build
// unless another is named.
Result run(const std::string &joysticks, const std::string &input,
           const std::function<void(pid_t, const Line &)> &on_line = {}, long long limit_ms = 120000,
           const char *program = KOINPUT_HAPTIC_TEST_PROGRAM);

} // namespace program_run
