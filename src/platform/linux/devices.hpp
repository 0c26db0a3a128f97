// What SetupAPI and hid.dll know of a hidraw device, read from sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace koplatform {

struct HidSysfsDevice {
  std::string node;    // "hidraw5"
  std::string hid_dir; // the HID device's sysfs folder (uevent, report_descriptor)
  std::string name;    // HID_NAME, may be empty
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;      // the USB device's bcdDevice; 0 off USB
  int interface_number = -1; // the USB interface's bInterfaceNumber; -1 off USB
};

// The sysfs record of /dev/<node> under the device root; nothing when the
// node is not a hidraw node or sysfs does not describe it (unplugged).
std::optional<HidSysfsDevice> hid_sysfs_device(const std::string &node);

} // namespace koplatform
