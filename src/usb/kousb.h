/* kousb: USB devices over libusb-1.0. Devices are listed by ids, addressed by
 * ids or by a bus/port path such as "01:04:02", opened into one of 256 slots
 * with every interface of their first configuration claimed and their
 * descriptors probed, and driven by asynchronous transfers whose completions
 * arrive through kopoll (a 1 ms module timer handles libusb's events) or by
 * synchronous transfers with a time-out.
 *
 * Threads: every call belongs to the loop's thread (the one that calls
 * kopoll), and so does every completion callback, which runs synchronously
 * on it during kopoll or a synchronous transfer; the module takes no locks.
 * A list from kousb_enumerate belongs to the caller and may be read and
 * freed on any thread. */
#ifndef KOINPUT_KOUSB_H
#define KOINPUT_KOUSB_H

#include <stdint.h>

#include <koinput/kopoll.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOUSB_DEVICES 256

/* One entry of kousb_enumerate's array; next is 1 when another entry follows. */
typedef struct usb_device_info {
  uint16_t vendor_id;
  uint16_t product_id;
  char *path;
  int32_t next;
} usb_device_info;

/* The probed descriptor tree of an open device. Views point into a
 * configuration's raw bytes; everything is owned by the device's slot. */
typedef struct usb_alt_interface {
  const uint8_t *descriptor;     /* the interface descriptor */
  const uint8_t *hid_descriptor; /* the HID descriptor of a HID interface, or NULL */
  uint8_t nb_endpoints;
  const uint8_t **endpoints; /* endpoint descriptors in configuration order */
} usb_alt_interface;

typedef struct usb_interface {
  uint8_t nb_alt_settings;
  usb_alt_interface *alt_settings; /* indexed by bAlternateSetting */
} usb_interface;

typedef struct usb_configuration {
  uint8_t *raw;              /* wTotalLength bytes as the device returned them */
  const uint8_t *descriptor; /* the configuration descriptor, at raw */
  usb_interface *interfaces; /* bNumInterfaces entries, indexed by bInterfaceNumber */
} usb_configuration;

typedef struct usb_other_descriptor {
  uint16_t w_value;  /* descriptor type << 8 | index: 0x03xx strings, 0x2200 HID report descriptors */
  uint16_t w_index;  /* language id of a string, interface number of a HID class descriptor */
  uint16_t w_length; /* bytes the device returned */
  uint8_t *data;
} usb_other_descriptor;

typedef struct usb_descriptors {
  uint8_t device[18];
  usb_configuration *configurations; /* bNumConfigurations entries */
  uint8_t lang_id0[4];               /* start of string descriptor 0; zero when unreadable */
  uint32_t nb_others;
  usb_other_descriptor *others; /* strings and HID class descriptors, in fetch order */
} usb_descriptors;

/* Transfer status given to callbacks: bytes transferred (of the data stage for
 * a control request), -1 timed out, -2 stalled, -3 any other failure. The
 * read callback's data is valid only during the call; results are unused. */
typedef int (*kousb_read_callback)(int user, uint8_t endpoint, const uint8_t *data, int status);
typedef int (*kousb_write_callback)(int user, uint8_t endpoint, int status);
typedef int (*kousb_close_callback)(int user);

/* Devices matching the ids (vendor 0 lists all; product 0 any product of the
 * vendor), or NULL when none matches or on error. Free with
 * kousb_free_device_list. */
usb_device_info *kousb_enumerate(uint16_t vendor, uint16_t product);
/* Frees an array from kousb_enumerate; NULL does nothing. */
void kousb_free_device_list(usb_device_info *devices);
/* Opens the first device with exactly these ids that is not open yet: the
 * device number 0 to 255, or -1. */
int kousb_open_ids(uint16_t vendor, uint16_t product);
/* Opens the device at this path unless it is open already: the device number
 * 0 to 255, or -1. */
int kousb_open_path(const char *path);
/* Cancels and drains the device's transfers, releases and closes it: 1 for a
 * number 0 to 255 (a free slot included), -1 otherwise, and -1 from inside a
 * transfer callback while the device has transfers in flight (it stays open). */
int kousb_close(int device);
/* The device's descriptor tree, valid until kousb_close, or NULL. */
const usb_descriptors *kousb_get_usb_descriptors(int device);

/* Records the callbacks and user value of an open device and starts the 1 ms
 * module timer through fp_register when it is not running: 0 or -1. */
int kousb_register(int device, int user, kousb_read_callback fp_read, kousb_write_callback fp_write,
                   kousb_close_callback fp_close, kopoll_register_fn fp_register);
/* Submits one asynchronous read of an interrupt IN endpoint, completed
 * through the read callback: 0 or -1. */
int kousb_poll(int device, uint8_t endpoint);
/* Submits a copy of the buffer: an interrupt write to an OUT endpoint, or
 * with endpoint 0 a control request (8-byte setup packet, then wLength bytes
 * of data stage, all within length), completed through the read callback for
 * a device-to-host request and through the write callback otherwise: 0 or -1. */
int kousb_write(int device, uint8_t endpoint, const uint8_t *buffer, uint32_t length);
/* Reads at most one packet from an interrupt IN endpoint: bytes read (0 when
 * nothing arrived in time), or -1. */
int kousb_read_timeout(int device, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t timeout);
/* Writes to an interrupt OUT endpoint, or with endpoint 0 performs the control
 * request in the buffer (data stage at buffer + 8): bytes transferred, or -1. */
int kousb_write_timeout(int device, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t timeout);
/* Runs the completions that are due without blocking; the module timer's read
 * callback (user is ignored): 0 or -1. */
int kousb_handle_events(int user);

#ifdef __cplusplus
}
#endif

#endif
