/* kopoll: the single-threaded event loop. Modules register handles (events,
 * waitable timers) or sockets with callbacks; each kopoll() call waits until
 * something is ready, runs the callbacks of everything ready and returns once a
 * read or write callback has asked for it with a non-zero result.
 *
 * Threads: every call belongs to one thread, the loop's thread: the one that
 * calls kopoll. Registrations, removals and the waits all run there, and
 * every callback runs synchronously on it; there are no locks. */
#ifndef KOINPUT_KOPOLL_H
#define KOINPUT_KOPOLL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Read, write and close callbacks receive the registration's user value. A
 * non-zero result of a read or write callback makes the current kopoll() call
 * return after its pass; the result of a close callback is ignored. */
typedef int (*kopoll_callback)(int user);
/* The registration function that modules receive instead of calling
 * kopoll_register_handle by name: 0 on success, -1 on failure. */
typedef int (*kopoll_register_fn)(void *handle, int user, kopoll_callback fp_read, kopoll_callback fp_write,
                                  kopoll_callback fp_close);
typedef void (*kopoll_remove_fn)(void *handle);
/* Called when raw input is queued for the thread; its result is ignored. */
typedef int (*kopoll_rawinput_callback)(void);

/* Number of registrations the loop holds at once. */
#define KOPOLL_SLOTS 63

/* Watches a socket for reads and closes. fp_close is mandatory and receives
 * errors; fp_read is mandatory (a socket's writes are not watched); fp_write
 * is ignored. Registering a socket again replaces its slot. 0 or -1. */
int kopoll_register_fd(int fd, int user, kopoll_callback fp_read, kopoll_callback fp_write, kopoll_callback fp_close);
/* Watches a handle; fp_read then fp_write run when it is signalled. fp_close
 * is mandatory but never called by the loop. Registering a handle again
 * replaces its user value and callbacks in the same slot. 0 or -1.
 * A handle that stops being valid while registered (closed before it was
 * removed) is reported once on stderr ("WaitForSingleObject failed with
 * error: The handle is invalid.") and is no longer waited on: its read and
 * write callbacks are not called again, the other slots are served as before,
 * and the slot stays taken until kopoll_remove_handle (or a new registration
 * of the same handle value) reuses it. */
int kopoll_register_handle(void *handle, int user, kopoll_callback fp_read, kopoll_callback fp_write,
                           kopoll_callback fp_close);
/* Frees the socket's slot and its event; the socket itself stays as it is. */
void kopoll_remove_fd(int fd);
/* Frees the handle's slot; the handle is not closed. */
void kopoll_remove_handle(void *handle);
/* NULL switches raw input watching off. */
void kopoll_set_rawinput_callback(kopoll_rawinput_callback callback);
/* Waits without time-out; with nothing registered and no raw-input callback it
 * never returns. */
void kopoll(void);

#ifdef __cplusplus
}
#endif

#endif
