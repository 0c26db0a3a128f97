#include "hidraw.hpp"

#include "device_root.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "sysfs.hpp"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace koplatform {
namespace {

constexpr std::string_view hidraw_prefix = "hidraw";
constexpr std::string_view interface_prefix = "\\\\?\\hid#";

bool starts_with_nocase(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() &&
         std::equal(lower.begin(), lower.end(), text.begin(),
                    [](char wanted, char got) { return std::tolower(static_cast<unsigned char>(got)) == wanted; });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string parent_dir(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Nothing when the path leads nowhere (a device unplugged meanwhile); any
// other failure, such as memory running out, is thrown rather than taken
// for a device that is not there.
std::optional<std::string> real_path(const std::string &path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) {
      throw_errno(errno);
    }
    return std::nullopt;
  }
  return std::string(resolved);
}

// The sysfs record of /dev/<node> under the device root; nothing when the
// node is not a hidraw node or sysfs does not describe it (unplugged).
std::optional<HidSysfsDevice> hid_sysfs_device(const std::string &node) {
  if (node.size() <= hidraw_prefix.size() || !node.starts_with(hidraw_prefix) ||
      node.find_first_not_of("0123456789", hidraw_prefix.size()) != std::string::npos) {
    return std::nullopt;
  }
  const auto hid_dir = real_path(device_path("/sys/class/hidraw/" + node + "/device"));
  if (!hid_dir) {
    return std::nullopt;
  }
  HidSysfsDevice device;
  device.node = node;
  device.hid_dir = *hid_dir;
  // Split by hand: a stream would take a failed allocation for the end of the text.
  const std::string uevent = read_attribute(*hid_dir + "/uevent").value_or(std::string());
  bool have_ids = false;
  for (size_t start = 0; start < uevent.size();) {
    const size_t end = std::min(uevent.find('\n', start), uevent.size());
    const std::string line = uevent.substr(start, end - start);
    start = end + 1;
    const std::string_view text(line);
    if (text.starts_with("HID_ID=")) {
      // bus:vendor:product, hexadecimal.
      unsigned bus = 0;
      unsigned long vendor = 0;
      unsigned long product = 0;
      have_ids = std::sscanf(line.c_str() + 7, "%x:%lx:%lx", &bus, &vendor, &product) == 3;
      device.vendor = static_cast<uint16_t>(vendor);
      device.product = static_cast<uint16_t>(product);
    } else if (text.starts_with("HID_NAME=")) {
      device.name = line.substr(9);
    }
  }
  if (!have_ids) {
    return std::nullopt;
  }
  // A USB device's HID function sits on its interface, the interface on the device.
  const std::string usb_interface = parent_dir(*hid_dir);
  if (const auto number = read_hex(usb_interface + "/bInterfaceNumber")) {
    device.interface_number = static_cast<int>(*number & 0xFF);
    device.version = static_cast<uint16_t>(read_hex(parent_dir(usb_interface) + "/bcdDevice").value_or(0));
  }
  return device;
}

// The sysfs name of the device node that `status` describes, whatever name
// reached it: a character node by its device number ("hidraw5", "null"); a
// socket (a test fixture's node) bound at `socket_path` when that is
// /dev/<name> under the device root. Nothing for other files.
std::optional<std::string> device_node_name(const struct stat &status, const std::string &socket_path) {
  if (S_ISCHR(status.st_mode)) {
    const auto entry = real_path(device_path("/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
                                             std::to_string(minor(status.st_rdev))));
    if (!entry) {
      return std::nullopt;
    }
    return entry->substr(entry->rfind('/') + 1);
  }
  if (S_ISSOCK(status.st_mode) && !socket_path.empty()) {
    // A name that leads to the socket through links counts as its own; a
    // socket whose node was removed (unplugged) keeps the name it had.
    const std::string path = real_path(socket_path).value_or(socket_path);
    std::string name = path.substr(path.rfind('/') + 1);
    const std::string node = device_path("/dev/" + name);
    if (path != node && path != real_path(node)) {
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

// The node an open descriptor is, found as CreateFileA found it: a socket by
// the name its peer is bound at.
std::optional<std::string> node_of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    fail_errno();
    return std::nullopt;
  }
  std::string bound;
  if (S_ISSOCK(status.st_mode)) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
        length > offsetof(sockaddr_un, sun_path)) {
      bound.assign(peer.sun_path, strnlen(peer.sun_path, length - offsetof(sockaddr_un, sun_path)));
    }
  }
  auto node = device_node_name(status, bound);
  if (!node) {
    // A character node whose number names nothing any more lost its device.
    fail(S_ISCHR(status.st_mode) ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_FUNCTION);
  }
  return node;
}

std::optional<std::string> report_descriptor(const HidSysfsDevice &device) {
  return read_attribute(device.hid_dir + "/report_descriptor");
}

std::optional<HidDescriptorCaps> parse(const std::string &descriptor) {
  return hid_parse_report_descriptor(
      std::span(reinterpret_cast<const uint8_t *>(descriptor.data()), descriptor.size()));
}

// Windows keeps keyboards and mice to itself: their HID collections cannot be
// opened for reading or writing. hidraw offers them like any other, so a
// device's keyboard and mouse interfaces would otherwise open beside its own.
bool is_system_collection(const HidDescriptorCaps &caps) {
  constexpr uint16_t generic_desktop = 0x01;
  constexpr uint16_t mouse = 0x02;
  constexpr uint16_t keyboard = 0x06;
  return caps.usage_page == generic_desktop && (caps.usage == mouse || caps.usage == keyboard);
}

} // namespace

std::vector<HidSysfsDevice> hidraw_devices() {
  std::vector<HidSysfsDevice> devices;
  for (const unsigned number : sysfs_class_members("/sys/class/hidraw", hidraw_prefix)) {
    if (auto device = hid_sysfs_device(std::string(hidraw_prefix) + std::to_string(number))) {
      devices.push_back(std::move(*device));
    }
  }
  return devices;
}

std::string hid_instance_id(const HidSysfsDevice &device) {
  char ids[48];
  if (device.interface_number >= 0) {
    std::snprintf(ids, sizeof ids, "HID\\VID_%04X&PID_%04X&MI_%02X\\", device.vendor, device.product,
                  static_cast<unsigned>(device.interface_number));
  } else {
    std::snprintf(ids, sizeof ids, "HID\\VID_%04X&PID_%04X\\", device.vendor, device.product);
  }
  return ids + device.node;
}

std::string hid_interface_path(const HidSysfsDevice &device) {
  std::string path = "\\\\?\\" + lower(hid_instance_id(device)) + "\\" + hid_interface_guid_text;
  std::replace(path.begin() + 4, path.end(), '\\', '#');
  return path;
}

bool is_hid_interface_path(std::string_view name) { return starts_with_nocase(name, interface_prefix); }

std::optional<std::string> hid_interface_node(std::string_view interface_path) {
  // \\?\hid#vid_XXXX&pid_XXXX&mi_XX#hidrawN#{class guid}
  std::string_view rest = interface_path.substr(std::min(interface_path.size(), interface_prefix.size()));
  const size_t ids_end = rest.find('#');
  if (ids_end == std::string_view::npos) {
    return std::nullopt;
  }
  rest.remove_prefix(ids_end + 1);
  const std::string_view node = rest.substr(0, rest.find('#'));
  const std::string_view number = node.substr(std::min(node.size(), hidraw_prefix.size()));
  if (!starts_with_nocase(node, hidraw_prefix) || number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return device_path("/dev/" + std::string(hidraw_prefix) + std::string(number));
}

std::optional<HidrawFile> hidraw_file_at(const std::string &path, const struct stat &status) {
  const auto node = device_node_name(status, path);
  const auto device = node ? hid_sysfs_device(*node) : std::nullopt;
  if (!device) {
    return std::nullopt;
  }
  const auto descriptor = report_descriptor(*device);
  const auto caps = descriptor ? parse(*descriptor) : std::nullopt;
  return HidrawFile{device_path("/dev/" + device->node), hid_interface_path(*device),
                    caps && is_system_collection(*caps), !(caps && caps->numbered),
                    caps ? caps->input_length : uint16_t{0}};
}

bool hid_interface_path_names(std::string_view interface_path, const HidrawFile &file) {
  return interface_path.size() == file.interface_path.size() && starts_with_nocase(interface_path, file.interface_path);
}

bool hid_refuses_access(const HidrawFile &file, DWORD access) {
  return file.system_collection && (access & (GENERIC_READ | GENERIC_WRITE)) != 0;
}

std::optional<HidSysfsDevice> hidraw_device_of(int fd) {
  const auto node = node_of(fd);
  if (!node) {
    return std::nullopt;
  }
  if (!node->starts_with(hidraw_prefix)) {
    fail(ERROR_INVALID_FUNCTION);
    return std::nullopt;
  }
  auto device = hid_sysfs_device(*node);
  if (!device) {
    fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  return device;
}

std::optional<HidDescriptorCaps> hidraw_caps(const HidSysfsDevice &device) {
  const auto descriptor = report_descriptor(device);
  auto caps = descriptor ? parse(*descriptor) : std::nullopt;
  if (!caps) {
    // No descriptor: the device went. The kernel only binds devices whose
    // descriptor it could parse; one that makes no sense to us leaves the
    // device unusable, as on Windows.
    fail(descriptor ? ERROR_GEN_FAILURE : ERROR_DEVICE_NOT_CONNECTED);
  }
  return caps;
}

} // namespace koplatform
