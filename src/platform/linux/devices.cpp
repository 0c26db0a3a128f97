// SetupAPI and hid.dll over sysfs. A device information set is a snapshot of
// the hidraw devices (HID interface class) and, for all classes, of the evdev
// input devices too; HID attributes and capabilities of an open handle are
// read from the sysfs entry of its hidraw node.
#include "devices.hpp"

#include "device_root.hpp"
#include "errors.hpp"
#include "overlapped.hpp"
#include "guard.hpp"
#include "hid_descriptor.hpp"
#include "input_ids.hpp"
#include "sysfs.hpp"

#include <hidsdi.h>
#include <setupapi.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

struct _HIDP_PREPARSED_DATA {
  koplatform::HidDescriptorCaps caps;
};

namespace koplatform {
namespace {

constexpr GUID hid_interface_guid{0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// The setup class of HID devices; evdev devices have no setup class (GUID_NULL),
// as Windows shows devices without a driver class.
constexpr GUID hid_class_guid{0x745a17a0, 0x74d3, 0x11d0, {0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda}};
constexpr GUID null_guid{};
constexpr const char *hid_interface_guid_text = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

bool same_guid(const GUID &a, const GUID &b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

// Objects handed out by address (device information sets, preparsed data):
// an address is used only while it is live, so a stale or foreign pointer
// fails with an error instead of being followed.
template <class T> class Registry {
public:
  T *insert(std::unique_ptr<T> object) {
    std::lock_guard guard(lock_);
    T *address = object.get();
    objects_.emplace(address, std::move(object));
    return address;
  }
  // The object stays live while the caller uses it: every user of these
  // objects is single-threaded per object, as on Windows.
  T *find(const void *address) {
    std::lock_guard guard(lock_);
    const auto it = objects_.find(address);
    return it == objects_.end() ? nullptr : it->second.get();
  }
  bool erase(const void *address) {
    std::unique_ptr<T> object;
    std::lock_guard guard(lock_);
    const auto it = objects_.find(address);
    if (it == objects_.end()) {
      return false;
    }
    object = std::move(it->second);
    objects_.erase(it);
    return true;
  }

private:
  std::mutex lock_;
  std::unordered_map<const void *, std::unique_ptr<T>> objects_;
};

struct DeviceInfo {
  GUID class_guid;
  std::string instance_id;
  std::string description;
  std::string interface_path; // empty: no HID interface
};

struct DeviceSet {
  std::vector<DeviceInfo> devices;
};

// Never destroyed: sets may still be released from module finalisers.
Registry<DeviceSet> &device_sets() {
  static auto *instance = new Registry<DeviceSet>;
  return *instance;
}

Registry<_HIDP_PREPARSED_DATA> &preparsed_data() {
  static auto *instance = new Registry<_HIDP_PREPARSED_DATA>;
  return *instance;
}

std::string parent_dir(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The numbers N of the entries "<prefix>N" of a sysfs class folder, ascending,
// as Windows lists devices in the stable order of its device tree. A class
// that has no folder has no members; a folder that cannot be read fails the
// listing instead of passing for an empty one.
std::vector<unsigned> class_members(const char *class_dir, std::string_view prefix) {
  std::vector<unsigned> numbers;
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(device_path(class_dir).c_str()), closedir);
  if (!dir) {
    if (errno != ENOENT) {
      throw_errno(errno);
    }
    return numbers;
  }
  while (const dirent *entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    unsigned number = 0;
    const char *digits = name.data() + prefix.size();
    const auto [end, error] = std::from_chars(digits, name.data() + name.size(), number);
    if (error == std::errc{} && end == name.data() + name.size()) {
      numbers.push_back(number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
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

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "HID\VID_28DE&PID_1142&MI_02\hidraw5"; the interface path is its lower-case
// form wrapped as Windows wraps it: "\\?\hid#vid_28de&pid_1142&mi_02#hidraw5#{guid}".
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

void add_hid_devices(DeviceSet &set) {
  for (const unsigned number : class_members("/sys/class/hidraw", "hidraw")) {
    const auto device = hid_sysfs_device("hidraw" + std::to_string(number));
    if (!device) {
      continue;
    }
    set.devices.push_back({hid_class_guid, hid_instance_id(*device),
                           device->name.empty() ? "HID-compliant device" : device->name, hid_interface_path(*device)});
  }
}

void add_input_devices(DeviceSet &set) {
  for (const unsigned number : class_members("/sys/class/input", "event")) {
    const std::string device = device_path("/sys/class/input/event" + std::to_string(number) + "/device");
    const auto name = read_attribute_line(device + "/name");
    if (!name) {
      continue;
    }
    const unsigned vendor = static_cast<unsigned>(read_hex(device + "/id/vendor").value_or(0));
    const unsigned product = static_cast<unsigned>(read_hex(device + "/id/product").value_or(0));
    set.devices.push_back({null_guid, input_instance_id(number, vendor, product), *name, {}});
  }
}

// An enumerator names the first component of the instance ids it keeps ("HID", "INPUT").
void keep_enumerator(DeviceSet &set, std::string_view enumerator) {
  std::erase_if(set.devices, [&](const DeviceInfo &device) {
    const std::string_view id(device.instance_id);
    return id.size() <= enumerator.size() || id[enumerator.size()] != '\\' ||
           strncasecmp(id.data(), enumerator.data(), enumerator.size()) != 0;
  });
}

DeviceSet *find_set(HDEVINFO handle) {
  DeviceSet *set = device_sets().find(handle);
  if (set == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return set;
}

// The device that an SP_DEVINFO_DATA from SetupDiEnumDeviceInfo names.
const DeviceInfo *find_device(HDEVINFO handle, const SP_DEVINFO_DATA *data) {
  DeviceSet *set = find_set(handle);
  if (set == nullptr) {
    return nullptr;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
      data->Reserved != reinterpret_cast<ULONG_PTR>(set) || data->DevInst == 0 || data->DevInst > set->devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->devices[data->DevInst - 1];
}

void fill_devinfo(const DeviceSet &set, size_t index, SP_DEVINFO_DATA &data) {
  data.ClassGuid = set.devices[index].class_guid;
  data.DevInst = static_cast<DWORD>(index + 1);
  data.Reserved = reinterpret_cast<ULONG_PTR>(&set);
}

// Copies a string property (NUL included) the way SetupAPI's A calls do:
// the required size is always reported, a short buffer fails.
BOOL copy_string(const std::string &text, char *buffer, DWORD size, PDWORD required) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (required != nullptr) {
    *required = needed;
  }
  if (buffer == nullptr && size != 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (size < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.c_str(), needed);
  return TRUE;
}

// The hidraw node behind an open file, found as CreateFileA found it.
std::optional<std::string> hidraw_node(HANDLE handle) {
  const auto file = handle_get_as<File>(handle);
  if (!file) {
    return std::nullopt;
  }
  const int fd = file->descriptor();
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

// The sysfs record of an open HID device; fails as hid.dll does for a handle
// that is not one (ERROR_INVALID_FUNCTION) or a device that has gone.
std::optional<HidSysfsDevice> open_hid_device(HANDLE handle) {
  const auto node = hidraw_node(handle);
  if (!node) {
    return std::nullopt;
  }
  if (!node->starts_with("hidraw")) {
    fail(ERROR_INVALID_FUNCTION);
    return std::nullopt;
  }
  auto device = hid_sysfs_device(*node);
  if (!device) {
    fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  return device;
}

} // namespace

std::optional<HidSysfsDevice> hid_sysfs_device(const std::string &node) {
  constexpr std::string_view prefix = "hidraw";
  if (node.size() <= prefix.size() || node.compare(0, prefix.size(), prefix) != 0 ||
      node.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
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

std::string hid_interface_path(const HidSysfsDevice &device) {
  std::string path = "\\\\?\\" + lower(hid_instance_id(device)) + "\\" + hid_interface_guid_text;
  std::replace(path.begin() + 4, path.end(), '\\', '#');
  return path;
}

} // namespace koplatform

using namespace koplatform;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(CONST GUID *class_guid, PCSTR enumerator, HWND, DWORD flags) try {
  const bool all = (flags & DIGCF_ALLCLASSES) != 0;
  if (!all && class_guid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Everything sysfs lists is present, so DIGCF_PRESENT changes nothing.
  auto set = std::make_unique<DeviceSet>();
  if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
    // The HID class is the only interface class with members here.
    if (all || same_guid(*class_guid, hid_interface_guid)) {
      add_hid_devices(*set);
    }
  } else {
    if (all || same_guid(*class_guid, hid_class_guid)) {
      add_hid_devices(*set);
    }
    if (all) {
      add_input_devices(*set);
    }
  }
  if (enumerator != nullptr) {
    keep_enumerator(*set, enumerator);
  }
  return device_sets().insert(std::move(set));
} catch (...) { return win32_failure(INVALID_HANDLE_VALUE); }

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) try {
  return device_sets().erase(handle) ? TRUE : fail(ERROR_INVALID_HANDLE);
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) try {
  DeviceSet *set = find_set(handle);
  if (set == nullptr) {
    return FALSE;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (index >= set->devices.size()) {
    return fail(ERROR_NO_MORE_ITEMS);
  }
  fill_devinfo(*set, index, *data);
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, CONST GUID *interface_guid,
                                        DWORD index, PSP_DEVICE_INTERFACE_DATA data) try {
  DeviceSet *set = find_set(handle);
  if (set == nullptr) {
    return FALSE;
  }
  if (interface_guid == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const DeviceInfo *only = nullptr;
  if (device != nullptr && (only = find_device(handle, device)) == nullptr) {
    return FALSE;
  }
  if (same_guid(*interface_guid, hid_interface_guid)) {
    DWORD seen = 0;
    for (size_t i = 0; i < set->devices.size(); ++i) {
      const DeviceInfo &member = set->devices[i];
      if (member.interface_path.empty() || (only != nullptr && only != &member)) {
        continue;
      }
      if (seen++ == index) {
        data->InterfaceClassGuid = hid_interface_guid;
        data->Flags = SPINT_ACTIVE;
        data->Reserved = i + 1;
        return TRUE;
      }
    }
  }
  return fail(ERROR_NO_MORE_ITEMS);
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA device) try {
  DeviceSet *set = find_set(handle);
  if (set == nullptr) {
    return FALSE;
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set->devices.size() || set->devices[data->Reserved - 1].interface_path.empty() ||
      (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) ||
      (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const size_t index = data->Reserved - 1;
  const std::string &path = set->devices[index].interface_path;
  constexpr size_t fixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  const DWORD needed = static_cast<DWORD>(fixed + path.size() + 1);
  if (required != nullptr) {
    *required = needed;
  }
  if (detail == nullptr && size != 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (detail == nullptr || size < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  if (device != nullptr) {
    fill_devinfo(*set, index, *device);
  }
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO handle, PSP_DEVINFO_DATA data, PSTR buffer, DWORD size,
                                        PDWORD required) try {
  const DeviceInfo *device = find_device(handle, data);
  return device != nullptr ? copy_string(device->instance_id, buffer, size, required) : FALSE;
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD size, PDWORD required) try {
  const DeviceInfo *device = find_device(handle, data);
  if (device == nullptr) {
    return FALSE;
  }
  if (property != SPDRP_DEVICEDESC) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (type != nullptr) {
    *type = REG_SZ;
  }
  return copy_string(device->description, reinterpret_cast<char *>(buffer), size, required);
} catch (...) { return win32_failure(FALSE); }

} // extern "C"

extern "C" {

void NTAPI HidD_GetHidGuid(LPGUID guid) {
  if (guid != nullptr) {
    *guid = hid_interface_guid;
  }
}

BOOLEAN NTAPI HidD_GetAttributes(HANDLE handle, PHIDD_ATTRIBUTES attributes) try {
  if (attributes == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto device = open_hid_device(handle);
  if (!device) {
    return FALSE;
  }
  attributes->Size = sizeof(HIDD_ATTRIBUTES);
  attributes->VendorID = device->vendor;
  attributes->ProductID = device->product;
  attributes->VersionNumber = device->version;
  return TRUE;
} catch (...) { return win32_failure(BOOLEAN{FALSE}); }

BOOLEAN NTAPI HidD_GetPreparsedData(HANDLE handle, PHIDP_PREPARSED_DATA *data) try {
  if (data == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto device = open_hid_device(handle);
  if (!device) {
    return FALSE;
  }
  const auto descriptor = read_attribute(device->hid_dir + "/report_descriptor");
  if (!descriptor) {
    return fail(ERROR_DEVICE_NOT_CONNECTED);
  }
  // The kernel only binds devices whose descriptor it could parse; one that
  // makes no sense to us leaves the device unusable, as on Windows.
  const auto caps = hid_parse_report_descriptor(
      std::span(reinterpret_cast<const uint8_t *>(descriptor->data()), descriptor->size()));
  if (!caps) {
    return fail(ERROR_GEN_FAILURE);
  }
  *data = preparsed_data().insert(std::make_unique<_HIDP_PREPARSED_DATA>(_HIDP_PREPARSED_DATA{*caps}));
  return TRUE;
} catch (...) { return win32_failure(BOOLEAN{FALSE}); }

BOOLEAN NTAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) try {
  return preparsed_data().erase(data) ? TRUE : fail(ERROR_INVALID_PARAMETER);
} catch (...) { return win32_failure(BOOLEAN{FALSE}); }

NTSTATUS NTAPI HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) try {
  const _HIDP_PREPARSED_DATA *parsed = preparsed_data().find(data);
  if (parsed == nullptr || caps == nullptr) {
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
  }
  *caps = HIDP_CAPS{};
  caps->Usage = parsed->caps.usage;
  caps->UsagePage = parsed->caps.usage_page;
  caps->InputReportByteLength = parsed->caps.input_length;
  caps->OutputReportByteLength = parsed->caps.output_length;
  caps->FeatureReportByteLength = parsed->caps.feature_length;
  caps->NumberLinkCollectionNodes = parsed->caps.collections;
  return HIDP_STATUS_SUCCESS;
} catch (...) { return win32_failure(HIDP_STATUS_INVALID_PREPARSED_DATA); }

} // extern "C"
