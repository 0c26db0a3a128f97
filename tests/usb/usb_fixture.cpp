/*
 * Callbacks append what they saw to one shared list and set an event registered with kopoll, so a
 * test can poll, then inspect the list.
 */
#include "usb_fixture.hpp"

#include <windows.h>

#include <koinput/kopoll.h>

namespace usbtest {

using namespace fake_libusb;

std::vector<Call> calls;

int record_read(int user, uint8_t endpoint, const uint8_t *data, int status) {
  // A positive status is the byte count: 3 copies data[0] to data[2], while zero or negative
  // leaves data unread.
  calls.push_back(Call{'r', user, endpoint, status, status > 0 ? Bytes(data, data + status) : Bytes{}});
  signal_stop();
  return 0;
}

int record_write(int user, uint8_t endpoint, int status) {
  calls.push_back(Call{'w', user, endpoint, status, {}});
  signal_stop();
  return 0;
}

int ignore_close(int) { return 0; }

namespace {
int stop_read(int) {
  // The event is manual-reset: left set, it would still be signalled at the next kopoll.
  ResetEvent(stop_event());
  return 1;
}
} // namespace

void *stop_event() {
  static HANDLE event = [] {
    HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    kopoll_register_handle(created, 0, stop_read, nullptr, ignore_close);
    return created;
  }();
  return event;
}

void signal_stop() { SetEvent(stop_event()); }

void UsbTest::TearDown() {
  // Close before clearing, so records added while closing cannot reach the next test.
  for (int i = 0; i < KOUSB_DEVICES; ++i) {
    kousb_close(i);
  }
  calls.clear();
  EXPECT_EQ(misuses(), 0) << "the libusb double saw a misuse";
  EXPECT_EQ(hopeless_waits(), 0) << "a blocking event wait would have hung";
  EXPECT_EQ(device_lists_held(), 0);
  EXPECT_TRUE(reset());
}

} // namespace usbtest
