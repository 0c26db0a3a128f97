// Test joysticks for the haptic test's test build, set up before main.
//
// KOINPUT_TEST_JOYSTICKS lists SDL virtual joysticks, separated by ';', each
// "name" (no haptic device) or "name:families" with the families its haptic
// device supports: r rumble, c constant, s spring, d damper, x a sine effect
// only (a haptic device with none of the four).
// KOINPUT_TEST_HAPTIC_LOG names a file that receives one line per haptic call:
// "<monotonic ms>|<op>|<joystick>|<effect id>|<iterations>|<effect bytes in hex>".
#include "doubles/sdl_haptic.hpp"
#include "doubles/virtual_joystick.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr struct {
  char letter;
  unsigned int type;
} family_letters[] = {
    {'r', SDL_HAPTIC_LEFTRIGHT}, {'c', SDL_HAPTIC_CONSTANT}, {'s', SDL_HAPTIC_SPRING},
    {'d', SDL_HAPTIC_DAMPER},    {'x', SDL_HAPTIC_SINE},
};

const char *op_name(sdl_haptic_double::Op op) {
  using sdl_haptic_double::Op;
  switch (op) {
  case Op::open:
    return "open";
  case Op::query:
    return "query";
  case Op::new_effect:
    return "new";
  case Op::update:
    return "update";
  case Op::run:
    return "run";
  case Op::close:
    return "close";
  }
  return "?";
}

FILE *haptic_log;

void log_call(const sdl_haptic_double::Call &call) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(haptic_log, "%lld|%s|%s|%d|%u|", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000,
               op_name(call.op), call.joystick.c_str(), call.id, call.iterations);
  const auto *bytes = reinterpret_cast<const unsigned char *>(&call.effect);
  for (size_t i = 0; i < sizeof call.effect; ++i) {
    std::fprintf(haptic_log, "%02x", bytes[i]);
  }
  std::fputc('\n', haptic_log);
  std::fflush(haptic_log);
}

void attach_joystick(std::string_view description) {
  const size_t colon = description.find(':');
  const std::string name(description.substr(0, colon));
  if (colon != std::string_view::npos) {
    unsigned int types = 0;
    for (const char letter : description.substr(colon + 1)) {
      for (const auto &family : family_letters) {
        types |= family.letter == letter ? family.type : 0;
      }
    }
    sdl_haptic_double::support(name, types);
  }
  if (virtual_joystick::attach({name.c_str(), false, 8, 0, 0x1234, 0x5678}) < 0) {
    std::fprintf(stderr, "test joystick %s: %s\n", name.c_str(), SDL_GetError());
    std::exit(2);
  }
}

[[gnu::constructor]] void set_up_test_joysticks() {
  if (const char *path = std::getenv("KOINPUT_TEST_HAPTIC_LOG")) {
    haptic_log = std::fopen(path, "w");
    if (haptic_log == nullptr) {
      std::perror(path);
      std::exit(2);
    }
    sdl_haptic_double::observe(log_call);
  }
  const char *list = std::getenv("KOINPUT_TEST_JOYSTICKS");
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    attach_joystick(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

} // namespace
