// The base tick's schedule arithmetic, apart from the clock that feeds it.
#pragma once

#include <windows.h>

struct timerres_elapsed {
  unsigned int count; // whole periods from `base` to now
  LONGLONG base;      // where the schedule now counts from
};

// Whole periods of `period` from `base` to `now`. A wall clock that went back,
// or leapt further than one 32-bit advance (count × period) can carry,
// re-anchors the schedule instead of wrapping or firing a burst: back gives 0
// periods counted from now, a leap the largest count whose advance fits,
// counted from that many periods before now.
timerres_elapsed timerres_periods(LONGLONG now, LONGLONG base, ULONG period);
