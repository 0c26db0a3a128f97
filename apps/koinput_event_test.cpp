// koinput_event_test: starts the input core with the keyboard and mouse
// source given on the command line, lists the keyboards, mice and joysticks
// it sees and prints every input event until Escape is pressed, Ctrl-C or
// the console closes.
#include "console_run.hpp"
#include "console_utils.hpp"
#include "program_options.hpp"

#include <koinput/koinput.h>

// SDL's entry glue hands main its arguments in UTF-8 where it needs to.
#include <SDL_main.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

namespace {

struct Source {
  std::string_view argument;
  uint8_t source;
};

constexpr Source sources[] = {
    {"0", KOINPUT_MKB_NONE},
    {"1", KOINPUT_MKB_RAWINPUT},
    {"2", KOINPUT_MKB_SDL_WINDOW},
};

constexpr ProgramInfo program_info{
    "koinput_event_test",
    "Starts koinput with a keyboard and mouse source, lists the keyboards, mice and joysticks that it sees\n"
    "and prints every input event until Escape is pressed, Ctrl-C or the console closes.",
    {},
    "SOURCE",
    "keyboards and mice: 0 none, 1 raw input, each device apart (default), 2 the SDL window"};

// Events arrive through the loop's wait and the periodic task.
void event_turn() { koinput_periodic_task(); }

} // namespace

int main(int argc, char *argv[]) {
  const CommandLine line = read_command_line(argc, argv, program_info);
  if (line.status >= 0) {
    return line.status;
  }
  uint8_t source = KOINPUT_MKB_RAWINPUT;
  if (line.argument != nullptr) {
    const Source *chosen = std::ranges::find(sources, std::string_view(line.argument), &Source::argument);
    if (chosen == std::end(sources)) {
      return refuse_command_line(program_info, "SOURCE must be 0, 1 or 2");
    }
    source = chosen->source;
  }
  install_handlers();
  if (koinput_init(source, print_event) < 0) {
    return -1;
  }
  list_devices();
  run_turns(event_turn);
  koinput_quit();
  std::printf("Exiting\n");
  std::fflush(stdout);
  return 0;
}
