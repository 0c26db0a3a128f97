// Runs the programs as processes: arguments and environment, an answer on
// stdin, stdout lines timed as they arrive, stderr and the exit status; for
// the haptic test's test build, test joysticks and the log of its haptic calls.
#pragma once

#include <SDL.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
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

struct Invocation {
  Invocation(const char *program_, std::vector<std::string> arguments_ = {})
      : program(program_), arguments(std::move(arguments_)) {}

  const char *program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment; // set on top of the test's own
  std::string input;                                           // on stdin, then end of file
  // Sees every stdout line as it arrives with the process id, so that a test
  // can signal the process or play a device.
  std::function<void(pid_t, const Line &)> on_line;
  // In the child just before the program starts, for what the test changes
  // about the process itself; a false result ends the child with status 126.
  std::function<bool()> in_child;
  long long limit_ms = 120000; // then the process is killed and the test fails
};

// Runs the program in a fresh folder of its own.
Result run(const Invocation &invocation);

// Runs the program with KOINPUT_TEST_JOYSTICKS = joysticks and `input` on its
// stdin (then end of file). on_line sees every stdout line as it arrives with
// the process id, so that a test can signal the process. A run that passes
// limit_ms is killed (and the test fails). The program is the test build
// unless another is named.
Result run(const std::string &joysticks, const std::string &input,
           const std::function<void(pid_t, const Line &)> &on_line = {}, long long limit_ms = 120000,
           const char *program = KOINPUT_HAPTIC_TEST_PROGRAM);

} // namespace program_run
