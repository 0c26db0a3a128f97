/* async: the table of devices open for overlapped I/O. A device id (0 to 255)
 * names an open device; after async_register a read is always outstanding and
 * its data reaches the read callback through the polling loop, and writes are
 * queued (one in flight, one waiting). Reads and writes with a time-out work
 * without the loop.
 *
 * Threads: every call belongs to the loop's thread (the one that calls
 * kopoll), the time-out calls too, and so does every callback, which runs
 * synchronously on it; the device table takes no locks. */
#ifndef KOINPUT_ASYNC_H
#define KOINPUT_ASYNC_H

#include <koinput/kopoll.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ASYNC_MAX_DEVICES 256

/* Receives the owner's user value and the data of one completed read (a HID
 * report without a leading report id 0); the buffer is valid during the call
 * only. The result is ignored. */
typedef int (*async_read_callback)(int user, const void *buffer, int count);
/* Receives the bytes of the write that completed, or -1 when a write failed. */
typedef int (*async_write_callback)(int user, int transferred);
typedef int (*async_close_callback)(int user);

/* Opens the path for overlapped reading and writing; a path this process
 * holds open already is refused. print non-zero allows the messages about a
 * failed open and a duplicate path. Returns the device id or -1. */
int async_open_path(const char *path, int print);
/* Sets the number of bytes each asynchronous read asks for; the read buffer
 * grows to it and never shrinks. 0 or -1. */
int async_set_read_size(int device, unsigned int size);
/* Registers the device's events with the loop through fp_register
 * (kopoll_register_handle) and, with a reader, starts the standing read.
 * Reads reach fp_read from the loop in the order they completed, at most one
 * per device on each pass, so a device whose reports are always ready leaves
 * the loop's other handles their turn; a report that was waiting at the
 * registration comes first. Without a reader (fp_read NULL) the device is
 * registered for writes only and needs no read size. Returns 0, or -1 with
 * nothing left in the loop and the device open as before: when an event
 * cannot be registered, or when a reader's first read cannot start (no read
 * size set, a read size of 0, or a read that fails at once). */
int async_register(int device, int user, async_read_callback fp_read, async_write_callback fp_write,
                   async_close_callback fp_close, kopoll_register_fn fp_register);
/* Queues a copy of the larger of count and the device's write size bytes of
 * buffer. Returns the bytes written at once, 0 when the write is pending or
 * queued, -1 on failure (a full queue among them). */
int async_write(int device, const void *buffer, unsigned int count);
/* Reads once, waiting up to timeout ms: the bytes read (0 when the time ran
 * out with nothing), or -1. */
int async_read_timeout(int device, void *buffer, unsigned int count, unsigned int timeout);
/* Writes the larger of count and the write size bytes, waiting up to timeout
 * ms: the bytes written, or -1. */
int async_write_timeout(int device, const void *buffer, unsigned int count, unsigned int timeout);
/* Cancels outstanding I/O, removes the device from the loop, frees its
 * buffers and its slot. 0 or -1. */
int async_close(int device);

#ifdef __cplusplus
}
#endif

#endif
