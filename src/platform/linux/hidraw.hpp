// HID devices as hidraw nodes: what sysfs says of a node, the Windows-style
// interface path that SetupAPI lists it under and CreateFileA takes back, the
// capabilities its report descriptor gives, and the collections that Windows
// keeps to itself. Everything in the layer that knows hidraw asks here.
#pragma once

#include "hid_descriptor.hpp"

#include <hidsdi.h>
#include <windows.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koplatform {

// The device interface class of HID devices (HidD_GetHidGuid).
inline constexpr GUID hid_interface_guid{0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// The same GUID as it ends an interface path or a raw input device's name.
inline constexpr const char *hid_interface_guid_text = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct HidSysfsDevice {
  std::string node;    // "hidraw5"
  std::string hid_dir; // the HID device's sysfs folder (uevent, report_descriptor)
  std::string name;    // HID_NAME, may be empty
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;      // the USB device's bcdDevice; 0 off USB
  int interface_number = -1; // the USB interface's bInterfaceNumber; -1 off USB
};

// The hidraw devices that sysfs lists, by ascending node number; a node that
// sysfs no longer describes (unplugged meanwhile) is left out.
std::vector<HidSysfsDevice> hidraw_devices();

// "HID\VID_28DE&PID_1142&MI_02\hidraw5".
std::string hid_instance_id(const HidSysfsDevice &device);

// The interface path SetupAPI gives the device: the instance id in lower case
// wrapped as Windows wraps it,
// "\\?\hid#vid_28de&pid_1142&mi_02#hidraw5#{4d1e55b2-f16f-11cf-88cb-001111000030}".
std::string hid_interface_path(const HidSysfsDevice &device);

// Whether a CreateFileA name is a HID interface path ("\\?\hid#", any case).
bool is_hid_interface_path(std::string_view name);

// The hidraw node that an interface path names, "/dev/hidraw5" under the
// device root; nothing for one that names no hidraw node.
std::optional<std::string> hid_interface_node(std::string_view interface_path);

// What CreateFileA keeps of a hidraw node it opens.
struct HidrawFile {
  std::string node;           // "/dev/hidraw5" under the device root, as reports name it
  std::string interface_path; // the one SetupAPI lists for the device now behind the node
  // A keyboard or mouse collection: Windows keeps those to itself.
  bool system_collection = false;
  // Without report ids Windows still puts id 0 in front of every report
  // read, and hidraw does not; with ids hidraw passes them both ways, as
  // Windows. A descriptor that cannot be read or parsed counts as one
  // without ids.
  bool report_id_prefix = false;
  // InputReportByteLength, the report id byte counted. Reads need room for
  // this many bytes and give exactly this many for every report, as hidclass
  // does: a shorter report comes zero-filled, a longer one cut, the first cut
  // of each handle reported on stderr (HidReports). 0: the descriptor could
  // not be read or parsed; reads then give what the node gives.
  uint16_t input_report_length = 0;
};

// The HID device that the file at `path` is, whatever name reached it (a
// hidraw node that sysfs describes); nothing for any other file.
std::optional<HidrawFile> hidraw_file_at(const std::string &path, const struct stat &status);

// Whether an interface path names the device of `file` (paths compare
// without case, as Windows compares them).
bool hid_interface_path_names(std::string_view interface_path, const HidrawFile &file);

// Whether CreateFileA must refuse `access` to the device (ERROR_ACCESS_DENIED):
// reading or writing a keyboard or mouse collection.
bool hid_refuses_access(const HidrawFile &file, DWORD access);

// The sysfs record of the HID device open at `fd`, found as CreateFileA found
// it; fails as hid.dll does for a file that is not one
// (ERROR_INVALID_FUNCTION) or a device that has gone (ERROR_DEVICE_NOT_CONNECTED).
std::optional<HidSysfsDevice> hidraw_device_of(int fd);

// What the device's report descriptor says; fails with
// ERROR_DEVICE_NOT_CONNECTED when it cannot be read, ERROR_GEN_FAILURE when
// it makes no sense.
std::optional<HidDescriptorCaps> hidraw_caps(const HidSysfsDevice &device);

} // namespace koplatform
