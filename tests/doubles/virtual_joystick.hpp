// SDL's own virtual joysticks and game controllers as test devices.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace virtual_joystick {

struct Device {
  const char *name;
  bool controller; // a game controller (SDL makes its mapping) or a plain joystick
  int buttons;
  int hats;
  uint16_t vendor_id;
  uint16_t product_id;
};

// Attaches a device for the next SDL start-up (SDL takes it before SDL_Init too);
// the SDL device index, or -1.
inline int attach(const Device &device) {
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type =
      static_cast<Uint16>(device.controller ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_FLIGHT_STICK);
  desc.naxes = 6;
  desc.nbuttons = static_cast<Uint16>(device.buttons);
  desc.nhats = static_cast<Uint16>(device.hats);
  desc.vendor_id = device.vendor_id;
  desc.product_id = device.product_id;
  desc.name = device.name;
  return SDL_JoystickAttachVirtualEx(&desc);
}

// The opened SDL joystick of SDL device index i (plain or under a controller).
inline SDL_Joystick *opened(int sdl_index) {
  return SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(sdl_index));
}

} // namespace virtual_joystick
