/* The ids of an open HID device, as its HID attributes give them. A record
 * with no state of its own: it is read on the thread that owns the device. */
#ifndef KOINPUT_HID_INFO_H
#define KOINPUT_HID_INFO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kohid_hid_info {
  unsigned short vendor_id;
  unsigned short product_id;
  unsigned short version_number;
} kohid_hid_info;

#ifdef __cplusplus
}
#endif

#endif
