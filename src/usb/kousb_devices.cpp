// Discovery and opening: the libusb context for the process, device lists,
// the bus/port paths, the device table, claiming at open and releasing at
// close.
#include "usb/kousb_table.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kousb {

libusb_context *context = nullptr;
Device devices[device_count];

Device *open_device(int device, koreport::Where where) {
  if (static_cast<unsigned int>(device) >= device_count) {
    report_message("invalid device", where);
    return nullptr;
  }
  if (devices[device].handle == nullptr) {
    report_message("no such device", where);
    return nullptr;
  }
  return &devices[device];
}

bool have_context(koreport::Where where) {
  if (context == nullptr) {
    report_message("no libusb context", where);
    return false;
  }
  return true;
}

namespace {

constexpr int max_ports = 7;

char path_buffer[24];

// A device list that never outlives the call that got it.
class DeviceList {
public:
  explicit DeviceList(koreport::Where where = {}) {
    count_ = libusb_get_device_list(context, &list_);
    if (count_ < 0) {
      report_library_error("libusb_get_device_list", libusb_strerror(static_cast<int>(count_)), where);
      list_ = nullptr;
      count_ = 0;
    }
  }
  ~DeviceList() { libusb_free_device_list(list_, 1); }
  DeviceList(const DeviceList &) = delete;
  DeviceList &operator=(const DeviceList &) = delete;
  bool valid() const { return list_ != nullptr; }
  libusb_device *const *begin() const { return list_; }
  libusb_device *const *end() const { return list_ + count_; }

private:
  libusb_device **list_ = nullptr;
  ssize_t count_ = 0;
};

// ---- Paths and the device table

// The bus and port numbers as "01:04:02" in path_buffer, or null.
const char *make_path(libusb_device *device) {
  uint8_t numbers[1 + max_ports];
  numbers[0] = libusb_get_bus_number(device);
  const int ports = libusb_get_port_numbers(device, numbers + 1, max_ports);
  if (ports < 0) {
    report_library_error("libusb_get_port_numbers", libusb_strerror(ports));
    return nullptr;
  }
  // Three characters a number; the last one has no room for its ":", which
  // the string end replaces anyway.
  const int count = 1 + (ports < max_ports ? ports : max_ports);
  size_t used = 0;
  for (int i = 0; i < count; ++i) {
    used += static_cast<size_t>(std::snprintf(path_buffer + used, sizeof path_buffer - used, "%02x:", numbers[i]));
  }
  path_buffer[used - 1] = '\0';
  return path_buffer;
}

// The slot reserved for a path, or -1: already open and table full give up
// silently.
int add_device(const char *path) {
  int free_slot = -1;
  for (int i = 0; i < device_count; ++i) {
    if (devices[i].path != nullptr && std::strcmp(devices[i].path, path) == 0) {
      return -1;
    }
    if (free_slot < 0 && devices[i].handle == nullptr && devices[i].path == nullptr) {
      free_slot = i;
    }
  }
  if (free_slot < 0) {
    return -1;
  }
  devices[free_slot].path = strdup(path);
  if (devices[free_slot].path == nullptr) {
    report_message("can't duplicate path");
    return -1;
  }
  return free_slot;
}

// Claims (or releases) the interface numbers of the first alternate settings
// of the first configuration. Release failures stop the releasing: there is
// nothing better to do at close.
int handle_interfaces(libusb_device_handle *handle, bool claim) {
  libusb_device *device = libusb_get_device(handle);
  if (device == nullptr) {
    report_message("libusb_get_device failed");
    return -1;
  }
  libusb_device_descriptor descriptor;
  if (const int error = libusb_get_device_descriptor(device, &descriptor); error != 0) {
    report_library_error("libusb_get_device_descriptor", libusb_strerror(error));
    return -1;
  }
  if (descriptor.bNumConfigurations == 0) {
    return 0;
  }
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_config_descriptor(device, 0, &config) != 0) {
    return -1;
  }
  int result = 0;
  for (int i = 0; i < config->bNumInterfaces && result == 0; ++i) {
    const int number = config->interface[i].altsetting[0].bInterfaceNumber;
    const int error = claim ? libusb_claim_interface(handle, number) : libusb_release_interface(handle, number);
    if (error != 0) {
      report_library_error(claim ? "libusb_claim_interface" : "libusb_release_interface", libusb_strerror(error));
      result = -1;
    }
  }
  libusb_free_config_descriptor(config);
  return result;
}

// ---- Opening

int claim_device(Device &device, libusb_device *usb_device) {
  if (const int error = libusb_open(usb_device, &device.handle); error != 0) {
    report_library_error("libusb_open", libusb_strerror(error));
    return -1;
  }
  // Not every system can detach a kernel driver; claiming then says so.
  libusb_set_auto_detach_kernel_driver(device.handle, 1);
  if (const int error = libusb_reset_device(device.handle); error != 0) {
    report_library_error("libusb_reset_device", libusb_strerror(error));
    return -1;
  }
  int configuration = 0;
  if (const int error = libusb_get_configuration(device.handle, &configuration); error != 0) {
    report_library_error("libusb_get_configuration", libusb_strerror(error));
    return -1;
  }
  if (configuration == 0) {
    if (const int error = libusb_set_configuration(device.handle, 1); error != 0) {
      report_library_error("libusb_set_configuration", libusb_strerror(error));
      return -1;
    }
  }
  if (handle_interfaces(device.handle, true) != 0) {
    return -1;
  }
  device.claimed = true;
  return get_descriptors(device);
}

// Reserves, claims and probes one listed device: its number, or -1 with the
// slot free again.
int open_listed(libusb_device *usb_device, const char *path) {
  const int slot = add_device(path);
  if (slot < 0) {
    return -1;
  }
  if (claim_device(devices[slot], usb_device) != 0) {
    kousb_close(slot);
    return -1;
  }
  return slot;
}

// The first listed device that matches (match gives its path, or null) and
// opens: its number, or -1. Successive calls open successive identical
// devices; one that fails to open does not stop the search.
template <class Match> int open_first(const Match &match, koreport::Where where = {}) {
  if (!have_context(where)) {
    return -1;
  }
  const DeviceList list(where);
  if (!list.valid()) {
    return -1;
  }
  for (libusb_device *device : list) {
    const char *path = match(device);
    if (path == nullptr) {
      continue;
    }
    if (const int slot = open_listed(device, path); slot >= 0) {
      return slot;
    }
  }
  return -1;
}

} // namespace
} // namespace kousb

using namespace kousb;

// Runs before main: the context lives as long as the process.
[[gnu::constructor(105)]] static void usbasync_init() {
  if (const int error = libusb_init(&context); error != 0) {
    report_library_error("libusb_init", libusb_strerror(error));
    std::exit(-1);
  }
}

// Runs after main, before the HID layer, the device table and the timers end.
[[gnu::destructor(105)]] static void usbasync_exit() {
  for (int i = 0; i < device_count; ++i) {
    if (devices[i].handle != nullptr) {
      kousb_close(i);
    }
  }
  if (context != nullptr) {
    libusb_exit(context);
    context = nullptr;
  }
  end_module_timer();
}

extern "C" usb_device_info *kousb_enumerate(uint16_t vendor, uint16_t product) {
  if (!have_context()) {
    return nullptr;
  }
  const DeviceList list;
  if (!list.valid()) {
    return nullptr;
  }
  usb_device_info *result = nullptr;
  size_t count = 0;
  for (libusb_device *device : list) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0) {
      continue;
    }
    if (vendor != 0 && (descriptor.idVendor != vendor || (product != 0 && descriptor.idProduct != product))) {
      continue;
    }
    const char *path = make_path(device);
    if (path == nullptr) {
      continue;
    }
    char *copy = strdup(path);
    if (copy == nullptr) {
      report_message("strdup failed");
      continue;
    }
    if (!append(result, count, usb_device_info{descriptor.idVendor, descriptor.idProduct, copy, 0})) {
      std::free(copy);
      continue;
    }
    if (count > 0) {
      result[count - 1].next = 1;
    }
    ++count;
  }
  return result;
}

extern "C" void kousb_free_device_list(usb_device_info *devices_list) {
  if (devices_list == nullptr) {
    return;
  }
  for (usb_device_info *entry = devices_list;; ++entry) {
    std::free(entry->path);
    if (entry->next == 0) {
      break;
    }
  }
  std::free(devices_list);
}

extern "C" int kousb_open_ids(uint16_t vendor, uint16_t product) {
  return open_first([vendor, product](libusb_device *device) -> const char * {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.idVendor != vendor ||
        descriptor.idProduct != product) {
      return nullptr;
    }
    return make_path(device);
  });
}

extern "C" int kousb_open_path(const char *path) {
  if (path == nullptr) {
    report_message("path is NULL");
    return -1;
  }
  return open_first([path](libusb_device *device) -> const char * {
    const char *built = make_path(device);
    libusb_device_descriptor descriptor;
    if (built == nullptr || std::strcmp(built, path) != 0 || libusb_get_device_descriptor(device, &descriptor) != 0) {
      return nullptr;
    }
    return built;
  });
}

extern "C" int kousb_close(int device) {
  if (static_cast<unsigned int>(device) >= device_count) {
    report_message("invalid device");
    return -1;
  }
  Device &slot = devices[device];
  if (slot.handle != nullptr) {
    if (in_transfer_callback() && slot.pending > 0) {
      report_message("cannot close a device with transfers in flight from a transfer callback");
      return -1;
    }
    drain_transfers(device);
    if (slot.claimed) {
      handle_interfaces(slot.handle, false);
    }
    libusb_close(slot.handle);
    forget_transfers(device);
  }
  std::free(slot.path);
  free_descriptors(slot.descriptors);
  slot = Device{};
  return 1;
}
