// SDL's own joystick and haptic start-up for one virtual joystick, alone: the
// baseline of the haptic test's peak memory.
#include "doubles/virtual_joystick.hpp"

#include <SDL.h>

int main(int, char *[]) {
  virtual_joystick::attach({"Rumble Pad", false, 8, 0, 0x1234, 0x5678});
  if (SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) < 0) {
    return 1;
  }
  SDL_Joystick *joystick = SDL_JoystickOpen(0);
  SDL_Haptic *haptic = SDL_HapticOpenFromJoystick(joystick);
  if (haptic != nullptr) {
    SDL_HapticClose(haptic);
  }
  SDL_JoystickClose(joystick);
  SDL_Quit();
  return 0;
}
