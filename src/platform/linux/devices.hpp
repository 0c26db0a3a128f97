// What SetupAPI and hid.dll know of a hidraw device, read from sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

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

// The interface path SetupAPI gives the device:
// "\\?\hid#vid_28de&pid_1142&mi_02#hidraw5#{4d1e55b2-f16f-11cf-88cb-001111000030}".
std::string hid_interface_path(const HidSysfsDevice &device);

// The sysfs name of the device node that `status` describes, whatever name
// reached it: a character node by its device number ("hidraw5", "null"); a
// socket (a test fixture's node) bound at `socket_path` when that is
// /dev/<name> under the device root. Nothing for other files.
std::optional<std::string> device_node_name(const struct stat &status, const std::string &socket_path);

} // namespace koplatform
