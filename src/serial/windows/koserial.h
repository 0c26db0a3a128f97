/* koserial: serial ports by name ("COM3", "ttyUSB0"), opened at a baud rate
 * with 8 data bits, no parity and one stop bit, used through the overlapped
 * device table (a device id of <koinput/async.h>), and given back their
 * settings and time-outs at close.
 *
 * Threads: every call belongs to the loop's thread (the one that calls
 * kopoll), and so does every callback, which runs synchronously on it; the
 * module takes no locks. */
#ifndef KOINPUT_KOSERIAL_H
#define KOINPUT_KOSERIAL_H

#include <koinput/async.h>
#include <koinput/kopoll.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens \\.\<port>; a name holding '/', '\' or ".." is refused. Each read
 * then completes only when all the bytes asked for have arrived. Returns the
 * device id or -1. */
int koserial_open(const char *port, unsigned int baudrate);
/* Puts back the settings and time-outs the port had before the open, then
 * closes it: the result of async_close. */
int koserial_close(int device);
/* As async_set_read_size. */
int koserial_set_read_size(int device, unsigned int size);
/* As async_register: a reader (fp_read not NULL) needs a read size set
 * first, or the registration fails with nothing left in the loop; without a
 * reader the port is registered for writes only. 0 or -1. */
int koserial_register(int device, int user, async_read_callback fp_read, async_write_callback fp_write,
                      async_close_callback fp_close, kopoll_register_fn fp_register);
/* As async_read_timeout. */
int koserial_read_timeout(int device, void *buffer, unsigned int count, unsigned int timeout);
/* As async_write_timeout. */
int koserial_write_timeout(int device, const void *buffer, unsigned int count, unsigned int timeout);
/* As async_write. */
int koserial_write(int device, const void *buffer, unsigned int count);

#ifdef __cplusplus
}
#endif

#endif
