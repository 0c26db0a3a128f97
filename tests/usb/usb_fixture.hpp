// Shared by the USB test programs: simulated devices, the callbacks' record
// and a fixture that leaves the module and the libusb double clean.
#pragma once

#include <koinput/kousb.h>

#include "fakes/fake_libusb.hpp"
#include "fakes/usb_descriptors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usbtest {

using fake_libusb::Bytes;

constexpr uint16_t vendor = 0x28de;
constexpr uint16_t product = 0x1142;
constexpr uint8_t in_endpoint = 0x81;  // interrupt IN, 64 bytes
constexpr uint8_t out_endpoint = 0x02; // interrupt OUT, 32 bytes
constexpr uint8_t bulk_endpoint = 0x83; // bulk IN, alternate setting 1 of interface 1
constexpr uint16_t report_length = 101;

// A HID gamepad: interface 0 is HID with the two interrupt endpoints and a
// report descriptor of 101 bytes, interface 1 is vendor-specific with an
// empty alternate setting 0 and a bulk endpoint in setting 1. Strings 1 to 4.
fake_libusb::DeviceSpec gamepad(uint8_t bus = 1, Bytes ports = {4, 2});

// What the callbacks saw, in order; each call also signals the stop event.
struct Call {
  char kind; // 'r' read, 'w' write
  int user;
  uint8_t endpoint;
  int status;
  Bytes data;
};
extern std::vector<Call> calls;
int record_read(int user, uint8_t endpoint, const uint8_t *data, int status);
int record_write(int user, uint8_t endpoint, int status);
int ignore_close(int user);

// Stops kopoll: signal() from a callback, and kopoll returns.
void *stop_event();
void signal_stop();

class UsbTest : public ::testing::Test {
protected:
  void TearDown() override;
};

} // namespace usbtest
