/* kotimer: up to 32 periodic timers on the base tick, fired through kopoll.
 *
 * Threads: every call belongs to the loop's thread (the one that calls
 * kopoll), and so does every callback, which runs synchronously on it; the
 * module takes no locks. */
#ifndef KOINPUT_KOTIMER_H
#define KOINPUT_KOTIMER_H

#include <koinput/kopoll.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOTIMER_SLOTS 32

/* Starts a timer that calls fp_read(user) every `microseconds`, rounded down
 * to whole base ticks ("rounding timer period to %u" on stderr when it is
 * not a whole number of them). fp_read is mandatory; fp_close is kept with the
 * timer. fp_register is the loop's registration function. Returns the timer
 * id (0 to 31) or -1. */
int kotimer_start(int user, unsigned int microseconds, kopoll_callback fp_read, kopoll_callback fp_close,
                  kopoll_register_fn fp_register);
/* Returns 1 on success (not 0), -1 for an id that is not an open timer. */
int kotimer_close(int timer);

#ifdef __cplusplus
}
#endif

#endif
