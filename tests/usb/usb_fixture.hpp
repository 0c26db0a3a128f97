// Shared by the USB test programs: simulated devices, the callbacks' record
// and a fixture that leaves the module and the libusb double clean.
#pragma once

#include <koinput/kousb.h>

#include "doubles/fake_libusb.hpp"
#include "doubles/usb_descriptors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usbtest {

using fake_libusb::Bytes;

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
