// A recording stand-in for SDL's haptic calls: no force-feedback device exists
// where the tests run. Linked into test executables only, its definitions take
// precedence over libSDL2's for every caller outside SDL.
#pragma once

#include <SDL.h>

#include <functional>
#include <string>
#include <vector>

namespace sdl_haptic_double {

enum class Op { open, query, new_effect, update, run, close };

struct Call {
  Op op;
  std::string joystick; // the name of the joystick whose haptic device was called
  int id;               // effect id (new_effect returns it; update and run use it)
  SDL_HapticEffect effect; // all zero unless op is new_effect or update
  Uint32 iterations;
};

// Joysticks of this name get a haptic device that supports these SDL effect types.
void support(const std::string &joystick_name, unsigned int types);
// Calls of this kind fail with this SDL error text; for new_effect only the
// effect types in `types` fail.
void fail(Op op, unsigned int types = ~0u);
// Forgets devices, failures and calls. Handles still open stay counted.
void reset();
const std::vector<Call> &calls();
// Calls of one kind, in order.
std::vector<Call> calls_of(Op op);
// Haptic handles opened and not yet closed.
int open_handles();
// Sees every call as it is made (the program's test build logs them).
void observe(std::function<void(const Call &)> observer);

} // namespace sdl_haptic_double
