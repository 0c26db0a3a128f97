#include <koinput/kotimer.h>
#include <koinput/timerres.h>

#include "common/windows/report.hpp"

#include <cstdint>
#include <cstdio>

namespace {

struct Timer {
  int used;
  int user;
  uint32_t period; // base ticks per firing, at least 1
  uint32_t ticks;  // base ticks since the last firing
  kopoll_callback fp_read;
  kopoll_callback fp_close;
};

Timer timers[KOTIMER_SLOTS];

// The base tick's callback: each timer that has seen a whole period fires
// once, however many periods the count holds, and starts counting afresh.
int kotimer_tick(unsigned int count) {
  int result = 0;
  for (Timer &timer : timers) {
    if (!timer.used) {
      continue;
    }
    timer.ticks += count;
    if (timer.ticks / timer.period == 0) {
      continue;
    }
    timer.ticks = 0;
    const int answer = timer.fp_read(timer.user);
    if (answer < 0) {
      result = -1;
    } else if (answer != 0 && result != -1) {
      result = 1;
    }
  }
  return result;
}

} // namespace

// Runs after main, after the base timer's handle is closed.
[[gnu::destructor(101)]] static void kotimer_exit() {
  for (Timer &timer : timers) {
    if (timer.used) {
      timer = Timer{};
      timerres_end();
    }
  }
}

extern "C" int kotimer_start(int user, unsigned int microseconds, kopoll_callback fp_read, kopoll_callback fp_close,
                             kopoll_register_fn fp_register) {
  if (microseconds == 0) {
    report_message("timer period cannot be 0");
    return -1;
  }
  // A timer without a read callback could never be fired.
  if (fp_read == nullptr) {
    report_message("fp_read is NULL");
    return -1;
  }
  int id = -1;
  for (int i = 0; i < KOTIMER_SLOTS && id < 0; ++i) {
    if (!timers[i].used) {
      id = i;
    }
  }
  if (id < 0) {
    report_message("no slot available");
    return -1;
  }
  const int base_period = timerres_begin(fp_register, kopoll_remove_handle, kotimer_tick);
  if (base_period < 0) {
    return -1;
  }
  // In 64 bits: ten times a period above seven minutes does not fit in 32.
  const uint64_t units = uint64_t{microseconds} * 10;
  const uint64_t period = units / static_cast<uint64_t>(base_period);
  if (period == 0) {
    report_format({}, "timer period should be at least %dus", base_period / 10);
    timerres_end();
    return -1;
  }
  if (units % static_cast<uint64_t>(base_period) != 0) {
    std::fprintf(stderr, "rounding timer period to %u\n",
                 static_cast<unsigned int>(static_cast<uint64_t>(base_period) * period / 10));
  }
  timers[id] = Timer{1, user, static_cast<uint32_t>(period), 0, fp_read, fp_close};
  return id;
}

extern "C" int kotimer_close(int timer) {
  if (timer < 0 || timer >= KOTIMER_SLOTS || !timers[timer].used) {
    report_message("invalid timer");
    return -1;
  }
  timers[timer] = Timer{};
  timerres_end();
  return 1;
}
