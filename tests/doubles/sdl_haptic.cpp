/*
 * Answers SDL's haptic calls from a table of joystick names and keeps a log of them, so tests can
 * check what a caller asked for without hardware. A test first registers a name with its effect
 * types and may mark kinds of call as failing; opening a joystick of that name then yields a
 * handle for the other calls. The log, the failures and the open count sit in one shared state,
 * while effect ids are counted per handle.
 */
#include "doubles/sdl_haptic.hpp"

#include <cstring>
#include <map>

namespace sdl_haptic_double {
namespace {

struct Haptic {
  std::string joystick;
  unsigned int types;
  int next_id;
};

struct State {
  std::map<std::string, unsigned int> devices;
  std::map<Op, unsigned int> failures;
  std::vector<Call> calls;
  std::function<void(const Call &)> observer;
  int open_handles = 0;
};

State &state() {
  // Never deleted, so calls made during static destruction still find it.
  static auto *instance = new State;
  return *instance;
}

Haptic *haptic_of(SDL_Haptic *haptic) { return reinterpret_cast<Haptic *>(haptic); }

void record(Op op, const Haptic *haptic, int id, const SDL_HapticEffect *effect, Uint32 iterations) {
  Call call{op, haptic != nullptr ? haptic->joystick : std::string(), id, {}, iterations};
  // The braces above initialise only the union's first member; this clears the remaining bytes
  // too.
  std::memset(&call.effect, 0, sizeof call.effect);
  if (effect != nullptr) {
    call.effect = *effect;
  }
  state().calls.push_back(call);
  if (state().observer) {
    state().observer(call);
  }
}

// True (with SDL's error set) when the test asked this call to fail.
bool failing(Op op, unsigned int type = ~0u) {
  // The mask selects by shared bits: with 0x3 stored, type 0x2 fails and 0x4 passes. The default
  // type matches any nonzero mask.
  const auto it = state().failures.find(op);
  if (it == state().failures.end() || (it->second & type) == 0) {
    return false;
  }
  SDL_SetError("recorded haptic failure");
  return true;
}

} // namespace

void support(const std::string &joystick_name, unsigned int types) { state().devices[joystick_name] = types; }

void fail(Op op, unsigned int types) { state().failures[op] = types; }

void reset() {
  // Open handles keep their own copy of name and types, so they stay usable.
  state().devices.clear();
  state().failures.clear();
  state().calls.clear();
  state().observer = nullptr;
}

const std::vector<Call> &calls() { return state().calls; }

std::vector<Call> calls_of(Op op) {
  std::vector<Call> selected;
  for (const Call &call : state().calls) {
    if (call.op == op) {
      selected.push_back(call);
    }
  }
  return selected;
}

int open_handles() { return state().open_handles; }

void observe(std::function<void(const Call &)> observer) { state().observer = std::move(observer); }

} // namespace sdl_haptic_double

using namespace sdl_haptic_double;

extern "C" SDL_Haptic *SDLCALL SDL_HapticOpenFromJoystick(SDL_Joystick *joystick) {
  const char *name = SDL_JoystickName(joystick);
  const auto it = state().devices.find(name != nullptr ? name : "");
  // A refused open returns before anything is recorded or counted.
  if (it == state().devices.end() || failing(Op::open)) {
    SDL_SetError("Haptic: no recorded haptic device");
    return nullptr;
  }
  auto *haptic = new Haptic{it->first, it->second, 0};
  ++state().open_handles;
  record(Op::open, haptic, -1, nullptr, 0);
  return reinterpret_cast<SDL_Haptic *>(haptic);
}

extern "C" unsigned int SDLCALL SDL_HapticQuery(SDL_Haptic *haptic) {
  record(Op::query, haptic_of(haptic), -1, nullptr, 0);
  return haptic_of(haptic)->types;
}

extern "C" int SDLCALL SDL_HapticNewEffect(SDL_Haptic *haptic, SDL_HapticEffect *effect) {
  // A failed attempt is logged with id -1 and uses up no id: success, failure, success gives 0,
  // -1, 1.
  if (failing(Op::new_effect, effect->type)) {
    record(Op::new_effect, haptic_of(haptic), -1, effect, 0);
    return -1;
  }
  const int id = haptic_of(haptic)->next_id++;
  record(Op::new_effect, haptic_of(haptic), id, effect, 0);
  return id;
}

extern "C" int SDLCALL SDL_HapticUpdateEffect(SDL_Haptic *haptic, int effect, SDL_HapticEffect *data) {
  // Logged before the failure check, so failing updates appear in the log too.
  record(Op::update, haptic_of(haptic), effect, data, 0);
  return failing(Op::update) ? -1 : 0;
}

extern "C" int SDLCALL SDL_HapticRunEffect(SDL_Haptic *haptic, int effect, Uint32 iterations) {
  record(Op::run, haptic_of(haptic), effect, nullptr, iterations);
  return failing(Op::run) ? -1 : 0;
}

extern "C" void SDLCALL SDL_HapticClose(SDL_Haptic *haptic) {
  // Must precede the delete, since recording reads the handle's joystick name.
  record(Op::close, haptic_of(haptic), -1, nullptr, 0);
  --state().open_handles;
  delete haptic_of(haptic);
}
