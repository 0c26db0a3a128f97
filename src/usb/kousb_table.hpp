// What the three parts of kousb share: the libusb context, the device table
// and its lookups, and the allocation helpers that report in their caller's
// name. Discovery and opening live in kousb_devices.cpp, the descriptor probe
// in kousb_descriptors.cpp, transfers and the module timer in
// kousb_transfers.cpp.
#pragma once

#include <koinput/kousb.h>

#include "common/windows/report.hpp"

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kousb {

constexpr int device_count = KOUSB_DEVICES;
constexpr int endpoint_numbers = 15;
constexpr uint8_t direction_in = LIBUSB_ENDPOINT_IN;

// Both sides of one endpoint number; type 0 means no such endpoint.
struct Endpoint {
  uint8_t in_type;
  uint16_t in_size;
  uint8_t out_type;
  uint16_t out_size;
};

struct Device {
  char *path;
  libusb_device_handle *handle;
  usb_descriptors descriptors;
  Endpoint endpoints[endpoint_numbers];
  int user;
  kousb_read_callback fp_read;
  kousb_write_callback fp_write;
  kousb_close_callback fp_close;
  int pending;
  // Set once every interface is claimed: a device whose open failed earlier
  // has nothing to release (libusb_close drops a partial claim).
  bool claimed;
};

extern libusb_context *context;
extern Device devices[device_count];

inline uint16_t le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// The open device behind a caller's number, or null after "invalid device" or
// "no such device" in the caller's name.
Device *open_device(int device, koreport::Where where = {});
// False after "no libusb context" in the caller's name.
bool have_context(koreport::Where where = {});

// Growth by one entry, reported as "realloc" failed in the caller's name.
template <class T> bool append(T *&array, size_t count, const T &value, koreport::Where where = {}) {
  T *grown = static_cast<T *>(std::realloc(array, (count + 1) * sizeof(T)));
  if (grown == nullptr) {
    report_failed("realloc", where);
    return false;
  }
  array = grown;
  array[count] = value;
  return true;
}

// Zeroed storage for count entries (none for 0), "calloc" failed otherwise.
template <class T> bool zeroed(T *&array, size_t count, koreport::Where where = {}) {
  if (count == 0) {
    array = nullptr;
    return true;
  }
  array = static_cast<T *>(std::calloc(count, sizeof(T)));
  if (array == nullptr) {
    report_failed("calloc", where);
    return false;
  }
  return true;
}

// kousb_descriptors.cpp: the probe at open, and the tree freed at close.
int get_descriptors(Device &device);
void free_descriptors(usb_descriptors &descriptors);

// kousb_transfers.cpp: what closing and the module's end need of transfers.
// True while a caller's transfer callback runs.
bool in_transfer_callback();
void drain_transfers(int device);
void forget_transfers(int device);
void end_module_timer();

} // namespace kousb
