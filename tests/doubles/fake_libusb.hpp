// A libusb-1.0 double for the USB tests: it defines the libusb functions that
// kousb calls, so that an executable linking it answers libkoinput's calls
// instead of the real library (the executable's definitions come first in the
// dynamic linker's search). Devices are simulated from their descriptor bytes;
// endpoints follow a script of completions that are delivered only when
// events are handled, as with real hardware.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake_libusb {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// What one transfer on an endpoint ends with. For an IN transfer the data is
// what the device sends (cut to the transfer's length); for OUT it is unused.
struct Completion {
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  Bytes data;
  Clock::time_point due{}; // not delivered before this time
};

struct Request {
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

struct DeviceSpec {
  uint8_t bus = 1;
  Bytes ports;
  Bytes device; // the 18-byte device descriptor
  std::vector<Bytes> configurations;
  std::map<uint8_t, Bytes> strings; // index 0 holds the language ids
  std::map<uint8_t, Bytes> reports; // HID report descriptor by interface number
  int configuration = 1;            // 0: unconfigured
  // libusb call name -> error code it returns for this device.
  std::map<std::string, int> failures;
  // GET_DESCRIPTOR wValue -> error code.
  std::map<uint16_t, int> descriptor_failures;
  // Some devices answer a 255-byte string request with fewer bytes than the
  // descriptor holds.
  size_t long_request_reply = SIZE_MAX;
};

// A simulated device as the tests see it.
struct Device {
  DeviceSpec spec;
  bool unplugged = false;
  int open_handles = 0;
  int resets = 0;
  std::set<int> claimed;
  std::vector<int> released;
  std::vector<int> set_configurations;
  std::vector<Request> requests;                    // control requests, in order
  std::vector<std::pair<uint8_t, Bytes>> writes;    // OUT data (control: with the setup packet)
  std::map<uint8_t, std::deque<Completion>> script; // by endpoint address, 0 for control
};

// Adds a device; the result is its id for the functions below.
int add(DeviceSpec spec);
Device &device(int id);
void script(int id, uint8_t endpoint, Completion completion);
// Pending transfers end with LIBUSB_TRANSFER_NO_DEVICE when events are next
// handled; the device leaves the device list and refuses every call.
void unplug(int id);
// A failure of a call that is not tied to a device (libusb_get_device_list,
// libusb_alloc_transfer, libusb_submit_transfer, libusb_handle_events_timeout,
// libusb_handle_events).
void fail(const std::string &call, int error);
// Forgets every device and failure. False, with a line on stderr, when a
// device is still open or a transfer still allocated: a leak of the caller.
bool reset();

// Observations for the tests.
size_t transfers_in_flight();
size_t transfers_allocated();
int device_lists_held();
// Misuses seen: calls with a closed handle or freed list, a transfer freed
// while in flight or submitted twice, a device closed with transfers in flight
// that were not cancelled,
// the context ended with devices open. Each also prints a line on stderr.
int misuses();
// Blocking event waits that could never have been woken (nothing in flight
// could complete); a real libusb_handle_events would have hung.
int hopeless_waits();
// Calls of libusb_handle_events_timeout since the last reset.
int polls();

} // namespace fake_libusb
