// The SDL source's event pump: virtual-joystick events fetched by
// sdl_peep_events and delivered to the event callback as records, beside SDL's
// own SDL_PollEvent loop handling the same events. 100 iterations of 1000
// events each: 100000 events per benchmark.
#include <koinput/sdlinput.h>

#include "doubles/virtual_joystick.hpp"

#include <benchmark/benchmark.h>

#include <SDL.h>

namespace {

constexpr int batch = 1000;
constexpr int iterations = 100;

long long delivered;
int count_event(const koinput_event *event) {
  delivered += event->kind == joystick_axis;
  return 0;
}

// Queues a batch of axis motions of the virtual joystick, as SDL queues them
// when the joystick moves.
void queue_axis_events(SDL_JoystickID instance) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_JOYAXISMOTION;
  event.jaxis.which = instance;
  for (int i = 0; i < batch; ++i) {
    event.jaxis.axis = static_cast<Uint8>(i % 6);
    event.jaxis.value = static_cast<Sint16>(i * 37);
    SDL_PushEvent(&event);
  }
}

void BM_sdl_peep_events(benchmark::State &state) {
  virtual_joystick::attach({"Bench Stick", false, 8, 0, 1, 2});
  if (sdlinput_init(0, count_event) < 0) {
    state.SkipWithError("sdlinput_init failed");
    return;
  }
  const SDL_JoystickID instance = SDL_JoystickInstanceID(virtual_joystick::opened(0));
  sdl_peep_events();
  delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long long target = delivered + batch;
    queue_axis_events(instance);
    state.ResumeTiming();
    while (delivered < target) {
      sdl_peep_events();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  sdlinput_quit();
}
BENCHMARK(BM_sdl_peep_events)->Iterations(iterations)->Unit(benchmark::kMicrosecond);

// The floor: SDL's own loop taking the same events one by one and keeping the
// fields that the source keeps.
void BM_sdl_poll_event(benchmark::State &state) {
  virtual_joystick::attach({"Bench Stick", false, 8, 0, 1, 2});
  if (SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) < 0) {
    state.SkipWithError("SDL_Init failed");
    return;
  }
  SDL_Joystick *joystick = SDL_JoystickOpen(0);
  const SDL_JoystickID instance = SDL_JoystickInstanceID(joystick);
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
  }
  long long handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    queue_axis_events(instance);
    state.ResumeTiming();
    while (SDL_PollEvent(&event)) {
      if (event.type == SDL_JOYAXISMOTION && event.jaxis.which == instance) {
        benchmark::DoNotOptimize(event.jaxis.value);
        ++handled;
      }
    }
  }
  benchmark::DoNotOptimize(handled);
  state.SetItemsProcessed(state.iterations() * batch);
  SDL_JoystickClose(joystick);
  SDL_Quit();
}
BENCHMARK(BM_sdl_poll_event)->Iterations(iterations)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
