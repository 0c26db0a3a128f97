// koinput_haptic_test: lists the joysticks with their haptic effect families,
// asks which one to test and plays, family by family, two contrasting settings
// of ten seconds each, a stop and a one-second gap; Ctrl-C or closing the
// console ends it early.
#include "console_run.hpp"
#include "console_utils.hpp"
#include "program_options.hpp"

#include <koinput/koinput.h>

// SDL's entry glue hands main its arguments in UTF-8 where it needs to.
#include <SDL_main.h>

#include <cstdio>

namespace {

constexpr int setting_turns = 1000; // 10 s of 10 ms turns
constexpr int gap_turns = 100;      // 1 s after a family's stop

int chosen_joystick = -1;
int remaining = -1;
int joystick_count;
int step;
int pause_length;
int pause_counter;

struct Family {
  int bit;
  const char *name;
  uint8_t kind;
  const char *announcements[3];
};

constexpr Family families[] = {
    {KOINPUT_HAPTIC_RUMBLE,
     " rumble,",
     haptic_rumble,
     {"Playing weak rumble effect.", "Playing strong rumble effect.", "Stop rumble effect."}},
    {KOINPUT_HAPTIC_CONSTANT,
     " constant,",
     haptic_constant,
     {"Playing positive constant force.", "Playing negative constant force.", "Stop constant force."}},
    {KOINPUT_HAPTIC_SPRING,
     " spring,",
     haptic_spring,
     {"Playing right spring force.", "Playing left spring force.", "Stop spring force."}},
    {KOINPUT_HAPTIC_DAMPER,
     " damper,",
     haptic_damper,
     {"Playing right damper force.", "Playing left damper force.", "Stop damper force."}},
};

int ignore_event(const koinput_event *) { return 0; }

void list_joysticks() {
  std::printf("Joysticks:\n");
  int i = 0;
  for (const char *name = koinput_joystick_name(0); name != nullptr; name = koinput_joystick_name(++i)) {
    std::printf("  %d %s(%d) and has haptic effects: {", i, name, koinput_joystick_number(i));
    const int bits = koinput_joystick_haptic(i);
    if (bits == 0) {
      std::printf(" none");
    } else {
      for (const Family &family : families) {
        if ((bits & family.bit) != 0) {
          std::printf("%s", family.name);
        }
      }
    }
    std::printf(" }\n");
  }
  joystick_count = i;
  if (joystick_count == 0) {
    std::printf("  none\n");
  }
  std::fflush(stdout);
}

int choose_joystick() {
  std::printf("Select the joystick to test: ");
  std::fflush(stdout);
  const int choice = read_choice(static_cast<unsigned int>(joystick_count));
  if (choice < 0) {
    std::fputs("Invalid choice.\n", stderr);
    return -1;
  }
  const int bits = koinput_joystick_haptic(choice);
  if (bits <= 0) {
    std::fputs("Joystick has no haptic capabilities.\n", stderr);
    return -1;
  }
  chosen_joystick = choice;
  remaining = bits;
  return 0;
}

// Fills the command of a family's step; every command is complete in itself,
// and the stop step carries no strength.
void fill_command(koinput_event &command, const Family &family) {
  command.kind = family.kind;
  switch (family.kind) {
  case haptic_rumble:
    command.rumble.weak = step == 0 ? 0x7FFF : 0;
    command.rumble.strong = step == 1 ? 0x7FFF : 0;
    break;
  case haptic_constant:
    command.constant.level = step == 0 ? 0x1FFF : step == 1 ? static_cast<int16_t>(0xE000) : 0;
    break;
  default:
    command.spring.left_saturation = 0xFFFF;
    command.spring.right_saturation = 0xFFFF;
    command.spring.right_coeff = step == 0 ? 0x7FFF : 0;
    command.spring.left_coeff = step == 1 ? 0x7FFF : 0;
    break;
  }
}

void sequencer_step() {
  if (pause_length != 0) {
    if (pause_length > pause_counter + 1) {
      ++pause_counter;
      return;
    }
    pause_counter = 0;
    pause_length = 0;
  }
  koinput_event command{};
  command.common.which = static_cast<uint8_t>(chosen_joystick);
  const Family *family = nullptr;
  for (const Family &candidate : families) {
    if ((remaining & candidate.bit) != 0) {
      family = &candidate;
      break;
    }
  }
  if (family == nullptr) {
    // Bits of no known family leave the loop running until the user stops it.
    if (remaining == 0) {
      stop_flag = 1;
    }
    return;
  }
  fill_command(command, *family);
  std::printf("%s\n", family->announcements[step]);
  std::fflush(stdout);
  if (step < 2) {
    ++step;
    pause_length = setting_turns;
  } else {
    remaining &= ~family->bit;
    pause_length = gap_turns;
    step = 0;
  }
  koinput_joystick_set_haptic(&command);
}

// One turn of the main loop: events delivered, then one sequencer step.
void haptic_turn() {
  koinput_periodic_task();
  sequencer_step();
}

constexpr ProgramInfo program_info{
    "koinput_haptic_test",
    "Lists the joysticks with their haptic effects, asks which one to test and plays rumble, constant force,\n"
    "spring and damper on it, two settings of ten seconds per family. Ctrl-C ends it early.",
    {},
    nullptr,
    nullptr};

} // namespace

int main(int argc, char *argv[]) {
  if (const CommandLine line = read_command_line(argc, argv, program_info); line.status >= 0) {
    return line.status;
  }
  install_handlers();
  if (koinput_init(KOINPUT_MKB_NONE, ignore_event) < 0) {
    return -1;
  }
  list_joysticks();
  if (choose_joystick() < 0) {
    // Closing the library first leaves no device half set up.
    koinput_quit();
    return -1;
  }
  run_turns(haptic_turn);
  koinput_quit();
  std::printf("Exiting\n");
  std::fflush(stdout);
  return 0;
}
