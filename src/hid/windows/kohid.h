/* kohid: HID interfaces through the device table of async. Devices are
 * listed sorted by path, opened by path or by vendor and product id, read and
 * written with or without a time-out, and registered with the polling loop so
 * that every report reaches a read callback. Reports of a device without
 * numbered reports are read without their leading report id 0; written
 * reports always start with the report id (0 for such a device).
 *
 * Threads: every call belongs to the loop's thread (the one that calls
 * kopoll), and so does every callback, which runs synchronously on it; the
 * module takes no locks. A list from kohid_enumerate belongs to the caller and may be
 * read and freed on any thread. */
#ifndef KOINPUT_KOHID_H
#define KOINPUT_KOHID_H

#include <koinput/async.h>
#include <koinput/hid_info.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One HID interface of a device list; the entry and its path belong to the
 * caller until kohid_free_device_list. */
struct kohid_device_entry {
  unsigned short vendor_id;
  unsigned short product_id;
  unsigned short version_number;
  int interface_number; /* the USB interface number from the path's "&mi_", or -1 */
  char *path;
  struct kohid_device_entry *next;
};

/* Lists the HID interfaces that can be opened, sorted by path (strcmp order):
 * all with vendor 0, those of the vendor with product 0, else those with both
 * ids. Returns the head of a new list, or NULL when none qualifies. */
struct kohid_device_entry *kohid_enumerate(unsigned short vendor_id, unsigned short product_id);
/* Frees every entry of the list and its path; NULL does nothing. */
void kohid_free_device_list(struct kohid_device_entry *list);
/* Opens the first interface in system order with exactly these ids; returns
 * the device id or -1. */
int kohid_open_ids(unsigned short vendor_id, unsigned short product_id);
/* Opens a device interface path, with a read buffer of the input report
 * length; returns the device id or -1 (with a message, nothing left open). */
int kohid_open_path(const char *path);
/* The open device's ids, valid until kohid_close; NULL (with a message) for
 * an id that is not open. */
const struct kohid_hid_info *kohid_get_hid_info(int device);
/* The open device's input and output report lengths in bytes, the report id
 * byte included (0: it has no reports of that kind). Returns 0, or -1 (with a
 * message) for an id that is not open. */
int kohid_get_report_lengths(int device, unsigned int *input_length, unsigned int *output_length);
/* Reads one report, waiting up to timeout_ms; returns the number of bytes
 * read (0 when the time ran out) or -1. */
int kohid_read_timeout(int device, void *buffer, unsigned int length, unsigned int timeout_ms);
/* Registers the device's events through fp_register (kopoll_register_handle)
 * and starts the standing read: from then on every report goes to fp_read
 * from within kopoll. fp_read NULL registers for writes only, as a device
 * without input reports must. Returns 0, or -1 with nothing left in the loop
 * and the device still open: a reader for a device without input reports,
 * or a first read that cannot start (as async_register). */
int kohid_register(int device, int user, async_read_callback fp_read, async_write_callback fp_write,
                   async_close_callback fp_close, kopoll_register_fn fp_register);
/* Writes one report (the buffer holds at least the output report length),
 * waiting up to timeout_ms; returns the number of bytes written or -1. */
int kohid_write_timeout(int device, const void *buffer, unsigned int length, unsigned int timeout_ms);
/* Queues one report for writing through the loop; returns 0 while it is
 * pending or queued, the byte count when it was written at once, or -1. */
int kohid_write(int device, const void *buffer, unsigned int length);
/* Nothing to do: reads restart by themselves after every report. Returns 0. */
int kohid_poll(int device);
/* Closes the device, cancelling its outstanding I/O; returns 0 or -1. */
int kohid_close(int device);

#ifdef __cplusplus
}
#endif

#endif
