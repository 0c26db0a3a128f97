#include <windows.h>

// The HID headers of the Windows SDKs declare hid.dll's functions without
// extern "C": the calls must link by their C names.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <koinput/kohid.h>

#include "common/windows/async_slot.hpp"
#include "common/windows/report.hpp"
#include "hid/windows/kohid_path.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// Opens a HID interface and records its report lengths and ids in its slot.
// Listing opens quietly, so that interfaces the process cannot use (already
// open here, or refused by the system) are passed over without a word.
int open_path(const char *path, bool print) {
  const int device = async_open_path(path, print ? 1 : 0);
  if (device < 0) {
    return -1;
  }
  AsyncSlot &slot = *async_slot(device);
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  HIDP_CAPS caps{};
  const char *failed = nullptr;
  if (HidD_GetAttributes(slot.handle, &attributes) != TRUE) {
    failed = "HidD_GetAttributes";
  } else if (HidD_GetPreparsedData(slot.handle, &preparsed) != TRUE) {
    failed = "HidD_GetPreparsedData";
  } else if (HidP_GetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS) {
    failed = "HidP_GetCaps";
    HidD_FreePreparsedData(preparsed);
  }
  if (failed != nullptr) {
    if (print) {
      report_message(failed);
    } else if (last_error_is_out_of_memory()) {
      report_last_error(failed);
    }
    async_close(device);
    return -1;
  }
  HidD_FreePreparsedData(preparsed);
  // A device without input reports keeps no read buffer: reads are refused.
  // One with input reports that cannot have its buffer would never be read.
  if (async_set_read_size(device, caps.InputReportByteLength) < 0) {
    async_close(device);
    return -1;
  }
  slot.write_size = caps.OutputReportByteLength;
  slot.hid_info = kohid_hid_info{attributes.VendorID, attributes.ProductID, attributes.VersionNumber};
  return device;
}

// Opens every present HID interface in system order and hands it to `step`,
// which closes it and returns false to go on, or keeps it and returns true:
// the walk then ends with that device id. Reports name `caller`.
template <class Step> int walk_interfaces(const char *caller, Step step) {
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // Not a list without devices: a failure that would pass for one is reported.
  if (set == INVALID_HANDLE_VALUE) {
    report_last_error("SetupDiGetClassDevs", koreport::Where::in(caller));
    return -1;
  }
  int found = -1;
  for (DWORD index = 0; found < 0; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
      break;
    }
    DWORD required = 0;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      continue;
    }
    auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(std::calloc(1, required));
    if (detail == nullptr) {
      report_failed("calloc", koreport::Where::in(caller));
      continue;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
      report_last_error("SetupDiGetDeviceInterfaceDetail", koreport::Where::in(caller));
      std::free(detail);
      continue;
    }
    const int device = open_path(detail->DevicePath, false);
    std::free(detail);
    if (device >= 0 && step(device)) {
      found = device;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

// Before the first entry whose path is greater, so equal paths keep their
// order of discovery.
void insert_sorted(kohid_device_entry *&head, kohid_device_entry *entry) {
  kohid_device_entry **link = &head;
  while (*link != nullptr && std::strcmp(entry->path, (*link)->path) >= 0) {
    link = &(*link)->next;
  }
  entry->next = *link;
  *link = entry;
}

// Refuses, with `message`, an id in range whose slot has no reports of that
// direction; async rejects the ids out of range.
bool lacks(int device, unsigned int AsyncSlot::*length, const char *message, koreport::Where where = {}) {
  const AsyncSlot *slot = async_slot(device);
  if (slot != nullptr && slot->*length == 0) {
    report_message(message, where);
    return true;
  }
  return false;
}

// The slot of an open device; null, with the message in the caller's name,
// for an id out of range or not open.
const AsyncSlot *open_slot(int device, koreport::Where where = {}) {
  const AsyncSlot *slot = async_slot(device);
  if (slot == nullptr) {
    report_format(where, "invalid device (%d)", device);
    return nullptr;
  }
  if (slot->handle == INVALID_HANDLE_VALUE) {
    report_format(where, "no such device (%d)", device);
    return nullptr;
  }
  return slot;
}

} // namespace

extern "C" {

kohid_device_entry *kohid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  kohid_device_entry *head = nullptr;
  walk_interfaces("kohid_enumerate", [&](int device) {
    const AsyncSlot &slot = *async_slot(device);
    const kohid_hid_info info = slot.hid_info;
    if (vendor_id != 0 && (info.vendor_id != vendor_id || (product_id != 0 && info.product_id != product_id))) {
      async_close(device);
      return false;
    }
    char *path = strdup(slot.path);
    if (path == nullptr) {
      report_message("strdup failed", koreport::Where::in("kohid_enumerate"));
      async_close(device);
      return false;
    }
    auto *entry = static_cast<kohid_device_entry *>(std::malloc(sizeof(kohid_device_entry)));
    if (entry == nullptr) {
      report_failed("malloc", koreport::Where::in("kohid_enumerate"));
      std::free(path);
      async_close(device);
      return false;
    }
    *entry = kohid_device_entry{info.vendor_id, info.product_id, info.version_number, kohid_interface_number(path),
                                path,           nullptr};
    insert_sorted(head, entry);
    // The list holds no open device.
    async_close(device);
    return false;
  });
  return head;
}

void kohid_free_device_list(kohid_device_entry *list) {
  while (list != nullptr) {
    kohid_device_entry *next = list->next;
    std::free(list->path);
    std::free(list);
    list = next;
  }
}

int kohid_open_ids(unsigned short vendor_id, unsigned short product_id) {
  return walk_interfaces("kohid_open_ids", [&](int device) {
    const kohid_hid_info &info = async_slot(device)->hid_info;
    if (info.vendor_id == vendor_id && info.product_id == product_id) {
      return true;
    }
    async_close(device);
    return false;
  });
}

int kohid_open_path(const char *path) { return open_path(path, true); }

const kohid_hid_info *kohid_get_hid_info(int device) {
  const AsyncSlot *slot = open_slot(device);
  return slot != nullptr ? &slot->hid_info : nullptr;
}

int kohid_get_report_lengths(int device, unsigned int *input_length, unsigned int *output_length) {
  const AsyncSlot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  *input_length = slot->read_size;
  *output_length = slot->write_size;
  return 0;
}

int kohid_read_timeout(int device, void *buffer, unsigned int length, unsigned int timeout_ms) {
  if (lacks(device, &AsyncSlot::read_capacity, "the device has no HID IN endpoint")) {
    return -1;
  }
  return async_read_timeout(device, buffer, length, timeout_ms);
}

int kohid_register(int device, int user, async_read_callback fp_read, async_write_callback fp_write,
                   async_close_callback fp_close, kopoll_register_fn fp_register) {
  if (fp_read != nullptr && lacks(device, &AsyncSlot::read_capacity, "the device has no HID IN endpoint")) {
    return -1;
  }
  return async_register(device, user, fp_read, fp_write, fp_close, fp_register);
}

int kohid_write_timeout(int device, const void *buffer, unsigned int length, unsigned int timeout_ms) {
  if (lacks(device, &AsyncSlot::write_size, "the device has no HID OUT endpoint")) {
    return -1;
  }
  return async_write_timeout(device, buffer, length, timeout_ms);
}

int kohid_write(int device, const void *buffer, unsigned int length) {
  if (lacks(device, &AsyncSlot::write_size, "the device has no HID OUT endpoint")) {
    return -1;
  }
  return async_write(device, buffer, length);
}

int kohid_poll(int) { return 0; }

int kohid_close(int device) { return async_close(device); }

} // extern "C"
