/* hidinput: joysticks read from HID devices through small drivers. Drivers
 * register before main; hidinput_init offers every present HID device to the
 * drivers whose table matches it and hands the opened ones to the polling
 * loop, whose reports then reach the driver that opened the device.
 *
 * Threads: drivers register before main; every other call belongs to the
 * loop's thread (the one that calls kopoll and koinput), and so do the
 * drivers' callbacks, which run synchronously on it. No locks are taken. */
#ifndef KOINPUT_HIDINPUT_H
#define KOINPUT_HIDINPUT_H

#include <stdint.h>

#include <koinput/koinput_event.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An entry of the HID device list (koinput/kohid.h). */
struct kohid_device_entry;

/* One device a driver takes; a table of them ends with vendor_id 0. */
typedef struct hidinput_match {
  uint16_t vendor_id;
  uint16_t product_id;
  int32_t interface_number; /* -1 for any interface */
} hidinput_match;

/* A driver, defined and owned by the driver itself (static, never freed). */
typedef struct hidinput_driver_ops {
  const hidinput_match *id_table;
  /* Called once by hidinput_init with the application's event callback,
   * which the driver keeps for its events; the result is ignored. */
  int (*start)(koinput_event_callback callback);
  /* Opens and sets up a matched device: its kohid device id, or a negative
   * value when the driver does not take it. */
  int (*open_device)(const struct kohid_device_entry *device);
  /* Turns one received report into events; negative for a rejected report. */
  int (*handle_report)(int device, const void *report, int count);
  /* Closes the device and forgets its state. */
  int (*close_device)(int device);
} hidinput_driver_ops;

/* Told of a completed write to the device: bytes written, or -1. */
typedef int (*hidinput_write_callback)(int user, int transferred);
/* Told that the device is being closed through the polling loop's close callback. */
typedef int (*hidinput_close_callback)(int user);

/* Adds a driver to the registry (called from the driver's module initialiser):
 * 0, or -1 when the registry cannot grow. */
int hidinput_register(const hidinput_driver_ops *driver);
/* Starts the drivers with the event callback, opens every matching HID device
 * and registers it with the polling loop: 0, or -1 when callback is NULL. */
int hidinput_init(koinput_event_callback callback);
/* Names the callbacks for write completions and closes of an open device,
 * replacing earlier ones: 0, or -1 when the device is not open. */
int hidinput_set_callbacks(int device, int user, hidinput_write_callback write_cb, hidinput_close_callback close_cb);
/* Asks every open device that has not reported since the last call for a
 * report: 0, or -1 when at least one device refused. */
int hidinput_poll(void);
/* Closes every open device through its driver; the registry stays. */
void hidinput_quit(void);

#ifdef __cplusplus
}
#endif

#endif
