// SetupAPI. A device information set is a snapshot of the hidraw devices (HID
// interface class) and, for all classes, of the evdev input devices too, as
// sysfs lists them.
#include "address_registry.hpp"
#include "errors.hpp"
#include "evdev_catalogue.hpp"
#include "guard.hpp"
#include "hidraw.hpp"
#include "input_ids.hpp"

#include <setupapi.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koplatform {
namespace {

// The setup class of HID devices; evdev devices have no setup class (GUID_NULL),
// as Windows shows devices without a driver class.
constexpr GUID hid_class_guid{0x745a17a0, 0x74d3, 0x11d0, {0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda}};
constexpr GUID null_guid{};

bool same_guid(const GUID &a, const GUID &b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

struct DeviceInfo {
  GUID class_guid;
  std::string instance_id;
  std::string description;
  std::string interface_path; // empty: no HID interface
};

// The address of a registered set is its HDEVINFO. The vector is filled and filtered before
// registration and not changed afterwards, because the records given to callers hold positions in
// it.
struct DeviceSet {
  std::vector<DeviceInfo> devices;
};

// Never destroyed: sets may still be released from module finalisers.
AddressRegistry<DeviceSet> &device_sets() {
  static auto *instance = new AddressRegistry<DeviceSet>;
  return *instance;
}

void add_hid_devices(DeviceSet &set) {
  for (const HidSysfsDevice &device : hidraw_devices()) {
    set.devices.push_back({hid_class_guid, hid_instance_id(device),
                           device.name.empty() ? "HID-compliant device" : device.name, hid_interface_path(device)});
  }
}

void add_input_devices(DeviceSet &set) {
  for (const EvdevNode &node : evdev_nodes()) {
    // A node without a name is left out, as the name is its only description. The empty interface
    // path keeps these devices out of SetupDiEnumDeviceInterfaces.
    if (node.name) {
      set.devices.push_back(
          {null_guid, input_instance_id(node.event_number, node.vendor, node.product), *node.name, {}});
    }
  }
}

// An enumerator names the first component of the instance ids it keeps ("HID", "INPUT").
void keep_enumerator(DeviceSet &set, std::string_view enumerator) {
  // The length test comes first, so that the index of the separator is inside the id. With "HID",
  // id[3] has to be a backslash: "hid\x" stays, while "HIDX\x" goes although its first three
  // letters match.
  std::erase_if(set.devices, [&](const DeviceInfo &device) {
    const std::string_view id(device.instance_id);
    return id.size() <= enumerator.size() || id[enumerator.size()] != '\\' ||
           strncasecmp(id.data(), enumerator.data(), enumerator.size()) != 0;
  });
}

// Sets the last error itself, so callers that get null only have to return their failure value.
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
  // Reserved has to hold the address of this very set, so a record filled from another set is
  // refused even if its DevInst would be in range. DevInst is checked at both ends before it is
  // used as a position.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
      data->Reserved != reinterpret_cast<ULONG_PTR>(set) || data->DevInst == 0 || data->DevInst > set->devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->devices[data->DevInst - 1];
}

// DevInst is the position plus one: the first device gets 1, and 0 stays free to mean a record
// that was never filled. find_device undoes the offset and compares Reserved with the set. cbSize
// is not written here; the callers have checked it already.
void fill_devinfo(const DeviceSet &set, size_t index, SP_DEVINFO_DATA &data) {
  data.ClassGuid = set.devices[index].class_guid;
  data.DevInst = static_cast<DWORD>(index + 1);
  data.Reserved = reinterpret_cast<ULONG_PTR>(&set);
}

// Copies a string property (NUL included) the way SetupAPI's A calls do:
// the required size is always reported, a short buffer fails.
BOOL copy_string(const std::string &text, char *buffer, DWORD size, PDWORD required) {
  // The terminating NUL counts: a text of 10 characters needs 11 bytes. The size is stored before
  // any check can fail, so a caller can ask for it with a null buffer and size 0.
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (required != nullptr) {
    *required = needed;
  }
  if (buffer == nullptr && size != 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The needed size is at least 1, so a null buffer with size 0 also ends here and memcpy is not
  // reached with a null target.
  if (size < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.c_str(), needed);
  return TRUE;
}

} // namespace

} // namespace koplatform

using namespace koplatform;

extern "C" {

// Builds the snapshot in three steps: the flags and the GUID choose which devices go in, the
// enumerator then filters them, and the registry takes ownership. Devices plugged in later do not
// appear in it; a new set is needed to see them.
HDEVINFO WINAPI SetupDiGetClassDevsA(CONST GUID *class_guid, PCSTR enumerator, HWND, DWORD flags) try {
  // A missing GUID is accepted only together with DIGCF_ALLCLASSES. The conditions below test that
  // flag first, so they do not dereference a null GUID.
  const bool all = (flags & DIGCF_ALLCLASSES) != 0;
  if (!all && class_guid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Everything sysfs lists is present, so DIGCF_PRESENT changes nothing.
  auto set = std::make_unique<DeviceSet>();
  // This flag decides how the GUID is read: as an interface class when it is set, as a setup class
  // otherwise. The HID setup class GUID combined with this flag therefore gives an empty set.
  if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
    // The HID class is the only interface class with members here.
    if (all || same_guid(*class_guid, hid_interface_guid)) {
      add_hid_devices(*set);
    }
  } else {
    if (all || same_guid(*class_guid, hid_class_guid)) {
      add_hid_devices(*set);
    }
    // Input devices have no setup class to ask for, so they are listed only when all classes are
    // wanted and no interface is required.
    if (all) {
      add_input_devices(*set);
    }
  }
  if (enumerator != nullptr) {
    keep_enumerator(*set, enumerator);
  }
  // A set without devices is still a valid handle: enumeration then reports ERROR_NO_MORE_ITEMS at
  // index 0. The set lives until SetupDiDestroyDeviceInfoList is called on it.
  return device_sets().insert(std::move(set));
} catch (...) { return win32_failure(INVALID_HANDLE_VALUE); }

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) try {
  // Erasing frees the set along with its strings, and the records filled from it can no longer be
  // used. A handle that is not registered is reported as an error and nothing is freed.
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
  // Callers count the index up from 0 until this error, which marks the end of the list and not a
  // fault.
  if (index >= set->devices.size()) {
    return fail(ERROR_NO_MORE_ITEMS);
  }
  fill_devinfo(*set, index, *data);
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

// The index counts matching interfaces, not devices. If only positions 0 and 2 of the set have an
// interface path, index 1 finds position 2 and stores 3 in Reserved.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, CONST GUID *interface_guid,
                                        DWORD index, PSP_DEVICE_INTERFACE_DATA data) try {
  DeviceSet *set = find_set(handle);
  if (set == nullptr) {
    return FALSE;
  }
  if (interface_guid == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // With a device given, the search is limited to that one, so only index 0 can succeed.
  // find_device returns a pointer into this same vector, which is why comparing addresses below
  // identifies the member.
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
      // The count moves on for each match, whether or not it is the wanted one.
      if (seen++ == index) {
        data->InterfaceClassGuid = hid_interface_guid;
        data->Flags = SPINT_ACTIVE;
        // The position plus one, which SetupDiGetDeviceInterfaceDetailA uses to find the device
        // again; 0 is refused there as a record that was never filled.
        data->Reserved = i + 1;
        return TRUE;
      }
    }
  }
  // An interface class other than HID ends here too: it has no members, which is not an invalid
  // argument.
  return fail(ERROR_NO_MORE_ITEMS);
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA device) try {
  DeviceSet *set = find_set(handle);
  if (set == nullptr) {
    return FALSE;
  }
  // The order of these tests matters: Reserved is known to be between 1 and the number of devices
  // before it is used to index the vector.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set->devices.size() || set->devices[data->Reserved - 1].interface_path.empty() ||
      (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) ||
      (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const size_t index = data->Reserved - 1;
  const std::string &path = set->devices[index].interface_path;
  // The size counts from the offset of DevicePath and not from sizeof, which would include the
  // declared array and any padding. With an offset of 4, a path of 80 characters needs 4 + 80 + 1
  // = 85 bytes.
  constexpr size_t fixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  const DWORD needed = static_cast<DWORD>(fixed + path.size() + 1);
  if (required != nullptr) {
    *required = needed;
  }
  if (detail == nullptr && size != 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The usual first call passes no detail and size 0: it gets the required size along with this
  // error, and the caller then allocates that much and calls again.
  if (detail == nullptr || size < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  // Filled only after every check has passed, so a failed call leaves the caller's record as it
  // was.
  if (device != nullptr) {
    fill_devinfo(*set, index, *device);
  }
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO handle, PSP_DEVINFO_DATA data, PSTR buffer, DWORD size,
                                        PDWORD required) try {
  const DeviceInfo *device = find_device(handle, data);
  // find_device has already set the last error when it returns null.
  return device != nullptr ? copy_string(device->instance_id, buffer, size, required) : FALSE;
} catch (...) { return win32_failure(FALSE); }

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD size, PDWORD required) try {
  const DeviceInfo *device = find_device(handle, data);
  if (device == nullptr) {
    return FALSE;
  }
  // The description is the one property that the snapshot keeps as a registry value.
  if (property != SPDRP_DEVICEDESC) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Written before the buffer is checked, so a call that only asks for the size learns the type as
  // well.
  if (type != nullptr) {
    *type = REG_SZ;
  }
  return copy_string(device->description, reinterpret_cast<char *>(buffer), size, required);
} catch (...) { return win32_failure(FALSE); }

} // extern "C"
