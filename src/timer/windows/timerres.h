/* timerres: the process's one base tick, a waitable timer driven at the finest
 * timer resolution the system grants, shared by every periodic timer.
 *
 * Threads: every call belongs to the loop's thread (the one that calls
 * kopoll), and so does every callback, which runs synchronously on it; the
 * module takes no locks. */
#ifndef KOINPUT_TIMERRES_H
#define KOINPUT_TIMERRES_H

#include <koinput/kopoll.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the number of whole base periods since the last call (0 when the
 * expiry came early). Negative: an error; non-zero: ask the loop to return. */
typedef int (*timerres_tick_callback)(unsigned int count);

/* Adds a user of the base tick. The first user starts it (requests the finest
 * resolution, prints "Timer resolution: ..." on stdout, arms the timer and
 * registers it with fp_register); later users share it and their arguments
 * are not used. Returns the base period in 100-ns units, or -1. */
int timerres_begin(kopoll_register_fn fp_register, kopoll_remove_fn fp_remove, timerres_tick_callback timer_cb);
/* Removes a user; the last one withdraws the resolution request and takes the
 * timer out of the loop. */
void timerres_end(void);

#ifdef __cplusplus
}
#endif

#endif
