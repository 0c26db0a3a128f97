#include "usb_fixture.hpp"

#include <windows.h>

#include <koinput/kopoll.h>

namespace usbtest {

using namespace fake_libusb;

std::vector<Call> calls;

fake_libusb::DeviceSpec gamepad(uint8_t bus, Bytes ports) {
  DeviceSpec spec;
  spec.bus = bus;
  spec.ports = std::move(ports);
  spec.device = device_descriptor({vendor, product, 1, 1, 2, 3});
  spec.configurations = {configuration_descriptor(
      2, {interface_descriptor(0, 0, 2, LIBUSB_CLASS_HID, 4), hid_descriptor(report_length),
          endpoint_descriptor(in_endpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64),
          endpoint_descriptor(out_endpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, 32),
          interface_descriptor(1, 0, 0, LIBUSB_CLASS_VENDOR_SPEC),
          interface_descriptor(1, 1, 1, LIBUSB_CLASS_VENDOR_SPEC),
          endpoint_descriptor(bulk_endpoint, LIBUSB_TRANSFER_TYPE_BULK, 512)})};
  spec.strings = {{0, languages(0x0409)},
                  {1, string_descriptor("Valve")},
                  {2, string_descriptor("Pad")},
                  {3, string_descriptor("0001")},
                  {4, string_descriptor("Controls")}};
  Bytes report(report_length);
  for (size_t i = 0; i < report.size(); ++i) {
    report[i] = static_cast<uint8_t>(i);
  }
  spec.reports = {{0, report}};
  return spec;
}

int record_read(int user, uint8_t endpoint, const uint8_t *data, int status) {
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
