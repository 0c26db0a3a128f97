#include <koinput/kotimer.h>
#include <koinput/kousb.h>

#include "common/windows/report.hpp"

#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr int device_count = KOUSB_DEVICES;
constexpr int max_ports = 7;
constexpr int endpoint_numbers = 15;
constexpr unsigned int descriptor_timeout = 1000; // ms
constexpr unsigned int write_timeout = 20;        // ms, asynchronous interrupt writes
constexpr unsigned int control_timeout = 50;      // ms, asynchronous control requests
constexpr unsigned int module_period = 1000;      // us, the event-handling timer
constexpr uint8_t direction_in = LIBUSB_ENDPOINT_IN;
constexpr uint8_t hid_class = LIBUSB_CLASS_HID;
constexpr uint8_t interrupt_type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
constexpr uint8_t to_interface = direction_in | uint8_t{LIBUSB_RECIPIENT_INTERFACE}; // class descriptors

// Offsets of the fields read in descriptors (USB 2.0, chapter 9; HID 1.11).
constexpr int device_num_configurations = 17;
constexpr int device_manufacturer = 14;
constexpr int config_total_length = 2;
constexpr int config_num_interfaces = 4;
constexpr int config_string = 6;
constexpr int interface_number = 2;
constexpr int interface_alternate = 3;
constexpr int interface_class = 5;
constexpr int interface_string = 8;
constexpr int endpoint_address = 2;
constexpr int endpoint_attributes = 3;
constexpr int endpoint_max_packet = 4;
constexpr int hid_num_descriptors = 5;
constexpr int hid_class_list = 6;
constexpr int hid_class_entry = 3;

// Shortest length of each descriptor type whose fields the walk reads: a
// shorter one would make it read past the descriptor.
struct MinimumLength {
  uint8_t type;
  uint8_t length;
};
constexpr MinimumLength minimum_lengths[] = {
    {LIBUSB_DT_INTERFACE, LIBUSB_DT_INTERFACE_SIZE},
    {LIBUSB_DT_ENDPOINT, LIBUSB_DT_ENDPOINT_SIZE},
};
static_assert(std::size(minimum_lengths) == 2);

// Both sides of one endpoint number; type 0 means no such endpoint.
struct Endpoint {
  uint8_t in_type;
  uint16_t in_size;
  uint8_t out_type;
  uint16_t out_size;
};

struct Device {
  char *path;
  libusb_device_handle *handle;
  usb_descriptors descriptors;
  Endpoint endpoints[endpoint_numbers];
  int user;
  kousb_read_callback fp_read;
  kousb_write_callback fp_write;
  kousb_close_callback fp_close;
  int pending;
  // Set once every interface is claimed: a device whose open failed earlier
  // has nothing to release (libusb_close drops a partial claim).
  bool claimed;
};

libusb_context *context = nullptr;
Device devices[device_count];
int timer_id = -1;
libusb_transfer **transfers = nullptr;
uint32_t transfer_count = 0;
char path_buffer[24];
// Non-zero while a caller's transfer callback runs: libusb cannot handle
// events from inside its own event handling, so nothing may drain then.
int callbacks_running = 0;

uint16_t le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

int device_number(const libusb_transfer *transfer) {
  return static_cast<int>(reinterpret_cast<intptr_t>(transfer->user_data));
}

void *to_user_data(int device) { return reinterpret_cast<void *>(static_cast<intptr_t>(device)); }

// The open device behind a caller's number, or null after "invalid device" or
// "no such device" in the caller's name.
Device *open_device(int device, koreport::Where where = {}) {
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

bool have_context(koreport::Where where = {}) {
  if (context == nullptr) {
    report_message("no libusb context", where);
    return false;
  }
  return true;
}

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

// Growth by one entry, reported as "realloc" failed in the caller's name.
template <class T> bool append(T *&array, size_t count, const T &value, koreport::Where where = {}) {
  T *grown = static_cast<T *>(std::realloc(array, (count + 1) * sizeof(T)));
  if (grown == nullptr) {
    report_failed("realloc", where);
    return false;
  }
  array = grown;
  array[count] = value;
  return true;
}

// Zeroed storage for count entries (none for 0), "calloc" failed otherwise.
template <class T> bool zeroed(T *&array, size_t count, koreport::Where where = {}) {
  if (count == 0) {
    array = nullptr;
    return true;
  }
  array = static_cast<T *>(std::calloc(count, sizeof(T)));
  if (array == nullptr) {
    report_failed("calloc", where);
    return false;
  }
  return true;
}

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

// ---- Descriptor probing

// One GET_DESCRIPTOR request: the count received, or -1 reported in the
// caller's name.
int request_descriptor(const Device &device, uint8_t request_type, uint16_t value, uint16_t index, uint8_t *data,
                       uint16_t length, koreport::Where where = {}) {
  const int count = libusb_control_transfer(device.handle, request_type, LIBUSB_REQUEST_GET_DESCRIPTOR, value, index,
                                            data, length, descriptor_timeout);
  if (count < 0) {
    report_library_error("libusb_control_transfer", libusb_strerror(count), where);
    return -1;
  }
  return count;
}

int add_descriptor(usb_descriptors &descriptors, uint16_t value, uint16_t index, int count, uint8_t *data) {
  const usb_other_descriptor entry{value, index, static_cast<uint16_t>(count), data};
  if (!append(descriptors.others, descriptors.nb_others, entry)) {
    return -1;
  }
  ++descriptors.nb_others;
  return 0;
}

// Not fatal: a device without string descriptor 0 keeps language id 0.
void get_lang_id_0(Device &device) {
  uint8_t lang[sizeof device.descriptors.lang_id0] = {};
  if (request_descriptor(device, LIBUSB_ENDPOINT_IN, LIBUSB_DT_STRING << 8, 0, lang, sizeof lang) >= 0) {
    std::memcpy(device.descriptors.lang_id0, lang, sizeof lang);
  }
}

int get_device(Device &device) {
  uint8_t(&data)[18] = device.descriptors.device;
  return request_descriptor(device, LIBUSB_ENDPOINT_IN, LIBUSB_DT_DEVICE << 8, 0, data, sizeof data) < 0 ? -1 : 0;
}

int get_string_descriptor(Device &device, uint8_t index) {
  constexpr uint16_t longest = 255;
  const uint16_t value = static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index);
  const uint16_t lang = le16(device.descriptors.lang_id0 + 2);
  uint8_t *data = nullptr;
  if (!zeroed(data, longest)) {
    return -1;
  }
  int count = request_descriptor(device, LIBUSB_ENDPOINT_IN, value, lang, data, longest);
  // Some devices send less than a descriptor holds when asked for more: ask
  // again for exactly its length.
  if (count >= 0 && count < data[0]) {
    const uint8_t length = data[0];
    uint8_t *shorter = static_cast<uint8_t *>(std::realloc(data, length));
    if (shorter == nullptr) {
      report_failed("realloc");
      std::free(data);
      return -1;
    }
    data = shorter;
    count = request_descriptor(device, LIBUSB_ENDPOINT_IN, value, lang, data, length);
  }
  if (count < 0 || add_descriptor(device.descriptors, value, lang, count, data) != 0) {
    std::free(data);
    return -1;
  }
  return 0;
}

// Each configuration whole, as the device sends it. A configuration that is
// shorter than it says, or whose lengths contradict each other, is refused:
// the walk relies on them.
int get_configurations(Device &device) {
  usb_descriptors &descriptors = device.descriptors;
  const uint8_t count = descriptors.device[device_num_configurations];
  if (!zeroed(descriptors.configurations, count)) {
    return -1;
  }
  for (uint8_t i = 0; i < count; ++i) {
    const uint16_t value = static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | i);
    uint8_t head[LIBUSB_DT_CONFIG_SIZE] = {};
    const int head_count = request_descriptor(device, LIBUSB_ENDPOINT_IN, value, 0, head, sizeof head);
    if (head_count < 0) {
      return -1;
    }
    const uint16_t total = le16(head + config_total_length);
    if (head_count < LIBUSB_DT_CONFIG_SIZE || head[0] < LIBUSB_DT_CONFIG_SIZE || total < head[0]) {
      report_message("bad descriptor length");
      return -1;
    }
    uint8_t *&raw = descriptors.configurations[i].raw;
    if (!zeroed(raw, total)) {
      return -1;
    }
    const int raw_count = request_descriptor(device, LIBUSB_ENDPOINT_IN, value, 0, raw, total);
    if (raw_count < 0) {
      return -1;
    }
    if (raw_count < total || le16(raw + config_total_length) != total || raw[0] != head[0]) {
      report_message("bad descriptor length");
      return -1;
    }
  }
  return 0;
}

// The alternate setting of the current interface descriptor, or null. Its
// interface number was checked when it became current.
usb_alt_interface *get_interface(usb_configuration &config, const uint8_t *current) {
  if (current == nullptr) {
    report_message("missing interface");
    return nullptr;
  }
  usb_interface &interface_entry = config.interfaces[current[interface_number]];
  if (current[interface_alternate] >= interface_entry.nb_alt_settings) {
    report_message("bad alternative interface number");
    return nullptr;
  }
  return &interface_entry.alt_settings[current[interface_alternate]];
}

int probe_interface(Device &device, usb_configuration &config, const uint8_t *descriptor, const uint8_t *&current) {
  if (descriptor[interface_number] >= config.descriptor[config_num_interfaces]) {
    report_message("bad interface number");
    return -1;
  }
  usb_interface &interface_entry = config.interfaces[descriptor[interface_number]];
  // The counts are 8-bit: one more would lose the settings already listed.
  if (interface_entry.nb_alt_settings == UINT8_MAX) {
    report_message("too many alternate settings");
    return -1;
  }
  const usb_alt_interface alt{descriptor, nullptr, 0, nullptr};
  if (!append(interface_entry.alt_settings, interface_entry.nb_alt_settings, alt)) {
    return -1;
  }
  ++interface_entry.nb_alt_settings;
  current = descriptor;
  if (descriptor[interface_string] != 0) {
    return get_string_descriptor(device, descriptor[interface_string]);
  }
  return 0;
}

int probe_endpoint(Device &device, usb_configuration &config, const uint8_t *descriptor, const uint8_t *current) {
  usb_alt_interface *alt = get_interface(config, current);
  if (alt == nullptr) {
    return -1;
  }
  if (alt->nb_endpoints == UINT8_MAX) {
    report_message("too many endpoints");
    return -1;
  }
  if (!append(alt->endpoints, alt->nb_endpoints, descriptor)) {
    return -1;
  }
  ++alt->nb_endpoints;
  const uint8_t address = descriptor[endpoint_address];
  const int number = address & LIBUSB_ENDPOINT_ADDRESS_MASK;
  if (number != 0) {
    Endpoint &entry = device.endpoints[number - 1];
    const uint8_t type = descriptor[endpoint_attributes] & LIBUSB_TRANSFER_TYPE_MASK;
    const uint16_t size = le16(descriptor + endpoint_max_packet);
    if ((address & direction_in) != 0) {
      entry.in_type = type;
      entry.in_size = size;
    } else {
      entry.out_type = type;
      entry.out_size = size;
    }
  }
  return 0;
}

// The HID descriptor of a HID interface, and the first class descriptor it
// lists with a length (the report descriptor).
int probe_hid(Device &device, usb_configuration &config, const uint8_t *descriptor, const uint8_t *current) {
  usb_alt_interface *alt = get_interface(config, current);
  if (alt == nullptr) {
    return -1;
  }
  // Other classes give type 0x21 to descriptors of their own (DFU, CCID).
  if (current[interface_class] != hid_class) {
    return 0;
  }
  // bNumDescriptors is read only once bLength says it is there.
  if (descriptor[0] < hid_class_list ||
      descriptor[0] < hid_class_list + descriptor[hid_num_descriptors] * hid_class_entry) {
    report_message("bad descriptor length", koreport::Where::in("probe_configurations"));
    return -1;
  }
  alt->hid_descriptor = descriptor;
  for (int i = 0; i < descriptor[hid_num_descriptors]; ++i) {
    const uint8_t *entry = descriptor + hid_class_list + i * hid_class_entry;
    const uint16_t length = le16(entry + 1);
    if (length == 0) {
      continue;
    }
    const uint16_t value = static_cast<uint16_t>(entry[0] << 8);
    const uint16_t index = current[interface_number];
    uint8_t *data = nullptr;
    if (!zeroed(data, length)) {
      return -1;
    }
    const int count = request_descriptor(device, to_interface, value, index, data, length);
    if (count < 0 || add_descriptor(device.descriptors, value, index, count, data) != 0) {
      std::free(data);
      return -1;
    }
    return 0;
  }
  return 0;
}

bool long_enough(const uint8_t *descriptor) {
  for (const MinimumLength &minimum : minimum_lengths) {
    if (minimum.type == descriptor[1]) {
      return descriptor[0] >= minimum.length;
    }
  }
  return true;
}

// One configuration's descriptors after the configuration descriptor. Every
// step stays inside raw, whose length get_configurations checked.
int walk_configuration(Device &device, usb_configuration &config) {
  const uint8_t *end = config.raw + le16(config.raw + config_total_length);
  const uint8_t *current = nullptr;
  for (const uint8_t *at = config.raw + config.raw[0]; at < end; at += at[0]) {
    if (end - at < 2 || at[0] < 2 || at[0] > end - at || !long_enough(at)) {
      report_message("bad descriptor length", koreport::Where::in("probe_configurations"));
      return -1;
    }
    const uint8_t type = at[1];
    int result = 0;
    switch (type) {
    case LIBUSB_DT_ENDPOINT:
      result = probe_endpoint(device, config, at, current);
      break;
    case LIBUSB_DT_HID:
      result = probe_hid(device, config, at, current);
      break;
    case LIBUSB_DT_INTERFACE:
      result = probe_interface(device, config, at, current);
      break;
    default:
      std::fprintf(stderr, "unhandled descriptor type: 0x%02x\n", type);
      break;
    }
    if (result != 0) {
      return -1;
    }
  }
  return 0;
}

int probe_configurations(Device &device) {
  usb_descriptors &descriptors = device.descriptors;
  for (int i = 0; i < descriptors.device[device_num_configurations]; ++i) {
    usb_configuration &config = descriptors.configurations[i];
    config.descriptor = config.raw;
    if (!zeroed(config.interfaces, config.raw[config_num_interfaces])) {
      return -1;
    }
    if (config.raw[config_string] != 0 && get_string_descriptor(device, config.raw[config_string]) != 0) {
      return -1;
    }
    if (walk_configuration(device, config) != 0) {
      return -1;
    }
  }
  return 0;
}

int get_descriptors(Device &device) {
  get_lang_id_0(device);
  if (get_device(device) != 0) {
    return -1;
  }
  for (int field = device_manufacturer; field < device_manufacturer + 3; ++field) {
    const uint8_t index = device.descriptors.device[field];
    if (index != 0 && get_string_descriptor(device, index) != 0) {
      return -1;
    }
  }
  if (device.descriptors.device[device_num_configurations] == 0) {
    report_message("device has no configuration");
    return -1;
  }
  if (get_configurations(device) != 0) {
    return -1;
  }
  return probe_configurations(device);
}

void free_descriptors(usb_descriptors &descriptors) {
  for (int i = 0; descriptors.configurations != nullptr && i < descriptors.device[device_num_configurations]; ++i) {
    usb_configuration &config = descriptors.configurations[i];
    for (int j = 0; config.interfaces != nullptr && j < config.raw[config_num_interfaces]; ++j) {
      usb_interface &interface_entry = config.interfaces[j];
      for (int k = 0; k < interface_entry.nb_alt_settings; ++k) {
        std::free(interface_entry.alt_settings[k].endpoints);
      }
      std::free(interface_entry.alt_settings);
    }
    std::free(config.interfaces);
    std::free(config.raw);
  }
  std::free(descriptors.configurations);
  for (uint32_t i = 0; i < descriptors.nb_others; ++i) {
    std::free(descriptors.others[i].data);
  }
  std::free(descriptors.others);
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

// ---- Transfers

void drop_transfer_slot(uint32_t at) {
  std::memmove(transfers + at, transfers + at + 1, (transfer_count - at - 1) * sizeof *transfers);
  --transfer_count;
  if (transfer_count == 0) {
    std::free(transfers);
    transfers = nullptr;
    return;
  }
  auto *shrunk = static_cast<libusb_transfer **>(std::realloc(transfers, transfer_count * sizeof *transfers));
  if (shrunk == nullptr) {
    report_failed("realloc", koreport::Where::in("remove_transfer"));
    return;
  }
  transfers = shrunk;
}

// Takes a transfer out of the list and frees it with its buffer. A slot that
// was closed and reopened meanwhile holds another handle: its count is not
// this transfer's.
void remove_transfer(libusb_transfer *transfer) {
  for (uint32_t i = 0; i < transfer_count; ++i) {
    if (transfers[i] != transfer) {
      continue;
    }
    drop_transfer_slot(i);
    const int number = device_number(transfer);
    if (static_cast<unsigned int>(number) < device_count && devices[number].handle == transfer->dev_handle) {
      --devices[number].pending;
    }
    std::free(transfer->buffer);
    libusb_free_transfer(transfer);
    return;
  }
}

int add_transfer(Device &device, libusb_transfer *transfer) {
  if (!append(transfers, transfer_count, transfer)) {
    return -1;
  }
  ++transfer_count;
  ++device.pending;
  return 0;
}

int submit_transfer(libusb_transfer *transfer) {
  if (const int error = libusb_submit_transfer(transfer); error != 0) {
    report_library_error("libusb_submit_transfer", libusb_strerror(error));
    remove_transfer(transfer);
    return -1;
  }
  return 0;
}

// A filled transfer into the list and to libusb; on any failure it is freed
// with its buffer.
int start_transfer(Device &device, libusb_transfer *transfer) {
  if (add_transfer(device, transfer) != 0) {
    std::free(transfer->buffer);
    libusb_free_transfer(transfer);
    return -1;
  }
  return submit_transfer(transfer);
}

// Cancels the device's transfers and waits for them to end. A transfer that
// completed before its cancellation reaches its callback, which may submit
// another: each round cancels what is in flight again.
void drain_transfers(int device) {
  while (devices[device].pending != 0) {
    for (uint32_t i = 0; i < transfer_count; ++i) {
      if (device_number(transfers[i]) == device) {
        libusb_cancel_transfer(transfers[i]);
      }
    }
    if (libusb_handle_events(context) != 0) {
      return;
    }
  }
}

// After the handle is closed: a wait cut short leaves transfers that libusb
// forgets with the handle. They will never complete, and a later device in
// the slot must not cancel them, so they are freed now.
void forget_transfers(int device) {
  for (uint32_t i = 0; i < transfer_count;) {
    if (device_number(transfers[i]) == device) {
      remove_transfer(transfers[i]);
    } else {
      ++i;
    }
  }
}

struct StatusMap {
  libusb_transfer_status status;
  int result;
};
constexpr StatusMap status_map[] = {
    {LIBUSB_TRANSFER_TIMED_OUT, -1},
    {LIBUSB_TRANSFER_STALL, -2},
};
static_assert(std::size(status_map) == 2);

void LIBUSB_CALL usb_callback(libusb_transfer *transfer) {
  const int number = device_number(transfer);
  if (static_cast<unsigned int>(number) >= device_count) {
    report_message("invalid device");
    remove_transfer(transfer);
    return;
  }
  Device &device = devices[number];
  if (device.handle == nullptr || device.handle != transfer->dev_handle) {
    report_message("no such device");
    remove_transfer(transfer);
    return;
  }
  if (transfer->status == LIBUSB_TRANSFER_CANCELLED) {
    remove_transfer(transfer);
    return;
  }
  int status = transfer->actual_length;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    status = -3;
    for (const StatusMap &entry : status_map) {
      if (entry.status == transfer->status) {
        status = entry.result;
      }
    }
    if (status == -3) {
      std::fprintf(stderr, "libusb_transfer failed with status %s (endpoint=0x%02x)\n",
                   libusb_error_name(transfer->status), transfer->endpoint);
    }
  }
  const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
  const bool in = control ? (transfer->buffer[0] & direction_in) != 0 : (transfer->endpoint & direction_in) != 0;
  ++callbacks_running;
  if (in && device.fp_read != nullptr) {
    const uint8_t *data = control ? libusb_control_transfer_get_data(transfer) : transfer->buffer;
    device.fp_read(device.user, transfer->endpoint, data, status);
  } else if (!in && device.fp_write != nullptr) {
    device.fp_write(device.user, transfer->endpoint, status);
  }
  --callbacks_running;
  remove_transfer(transfer);
}

enum class Side { in, out };

struct EndpointSide {
  uint8_t type;
  uint16_t size;
};

// The checks every transfer operation makes on a non-zero endpoint address:
// false after the message. sync adds the size check of the synchronous
// operations.
bool get_endpoint(const Device &device, uint8_t endpoint, Side side, bool sync, uint32_t length, EndpointSide &out) {
  if (((endpoint & direction_in) != 0) != (side == Side::in)) {
    report_format({}, "%s: 0x%02x", "wrong direction for endpoint", endpoint);
    return false;
  }
  const int number = endpoint & LIBUSB_ENDPOINT_ADDRESS_MASK;
  if (number == 0) {
    report_format({}, "%s: 0x%02x", "invalid endpoint", endpoint);
    return false;
  }
  const Endpoint &entry = device.endpoints[number - 1];
  out = side == Side::in ? EndpointSide{entry.in_type, entry.in_size} : EndpointSide{entry.out_type, entry.out_size};
  if (out.type == 0) {
    report_format({}, "%s: 0x%02x", "no such endpoint", endpoint);
    return false;
  }
  if (sync && length > out.size) {
    report_message("incorrect transfer size");
    return false;
  }
  return true;
}

// The whole length of the control request in a caller's buffer, setup packet
// and data stage, or -1 when the buffer cannot hold it.
int control_length(const uint8_t *buffer, uint32_t length, koreport::Where where = {}) {
  if (length < LIBUSB_CONTROL_SETUP_SIZE || length < LIBUSB_CONTROL_SETUP_SIZE + uint32_t{le16(buffer + 6)}) {
    report_message("buffer too short for control request", where);
    return -1;
  }
  return LIBUSB_CONTROL_SETUP_SIZE + le16(buffer + 6);
}

bool have_buffer(const void *buffer, koreport::Where where = {}) {
  if (buffer == nullptr) {
    report_message("buffer is NULL", where);
    return false;
  }
  return true;
}

int transfer_timeout(Device &device, uint8_t endpoint, const EndpointSide *side, uint8_t *buffer, uint32_t length,
                     uint32_t timeout) {
  if (endpoint == 0) {
    const int count = libusb_control_transfer(device.handle, buffer[0], buffer[1], le16(buffer + 2), le16(buffer + 4),
                                              buffer + LIBUSB_CONTROL_SETUP_SIZE, le16(buffer + 6), timeout);
    if (count < 0) {
      report_library_error("libusb_control_transfer", libusb_strerror(count));
      return -1;
    }
    return count;
  }
  if (side->type != interrupt_type) {
    report_message("unsupported endpoint type");
    return -1;
  }
  int transferred = -1;
  const int error =
      libusb_interrupt_transfer(device.handle, endpoint, buffer, static_cast<int>(length), &transferred, timeout);
  if (error != 0 && error != LIBUSB_ERROR_TIMEOUT) {
    report_library_error("libusb_interrupt_transfer", libusb_strerror(error));
    return -1;
  }
  return transferred;
}

int timer_closed(int) { return 1; }

} // namespace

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
  if (timer_id >= 0) {
    kotimer_close(timer_id);
    timer_id = -1;
  }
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
    if (callbacks_running > 0 && slot.pending > 0) {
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

extern "C" const usb_descriptors *kousb_get_usb_descriptors(int device) {
  const Device *slot = open_device(device);
  return slot == nullptr ? nullptr : &slot->descriptors;
}

extern "C" int kousb_register(int device, int user, kousb_read_callback fp_read, kousb_write_callback fp_write,
                              kousb_close_callback fp_close, kopoll_register_fn fp_register) {
  Device *slot = open_device(device);
  if (slot == nullptr) {
    return -1;
  }
  if (timer_id < 0) {
    timer_id = kotimer_start(0, module_period, kousb_handle_events, timer_closed, fp_register);
    if (timer_id < 0) {
      return -1;
    }
  }
  slot->user = user;
  slot->fp_read = fp_read;
  slot->fp_write = fp_write;
  slot->fp_close = fp_close;
  return 0;
}

extern "C" int kousb_poll(int device, uint8_t endpoint) {
  Device *slot = open_device(device);
  EndpointSide side;
  if (slot == nullptr || !get_endpoint(*slot, endpoint, Side::in, false, 0, side)) {
    return -1;
  }
  if (slot->fp_read == nullptr) {
    report_message("missing read callback");
    return -1;
  }
  if (side.type != interrupt_type) {
    report_message("unsupported endpoint type");
    return -1;
  }
  uint8_t *buffer = nullptr;
  // One byte at least: a zero-length packet still needs a buffer to name.
  if (!zeroed(buffer, side.size != 0 ? side.size : 1)) {
    return -1;
  }
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) {
    report_failed("libusb_alloc_transfer");
    std::free(buffer);
    return -1;
  }
  libusb_fill_interrupt_transfer(transfer, slot->handle, endpoint, buffer, side.size, usb_callback,
                                 to_user_data(device), 0);
  return start_transfer(*slot, transfer);
}

extern "C" int kousb_write(int device, uint8_t endpoint, const uint8_t *buffer, uint32_t length) {
  Device *slot = open_device(device);
  if (slot == nullptr || !have_buffer(buffer)) {
    return -1;
  }
  uint32_t copied = length;
  EndpointSide side;
  if (endpoint != 0) {
    if (!get_endpoint(*slot, endpoint, Side::out, false, 0, side)) {
      return -1;
    }
  } else {
    const int whole = control_length(buffer, length);
    if (whole < 0) {
      return -1;
    }
    copied = static_cast<uint32_t>(whole);
  }
  if (slot->fp_write == nullptr) {
    report_message("missing write callback");
    return -1;
  }
  // A device-to-host request completes through the read callback.
  if (endpoint == 0 && (buffer[0] & direction_in) != 0 && slot->fp_read == nullptr) {
    report_message("missing read callback");
    return -1;
  }
  uint8_t *copy = nullptr;
  if (!zeroed(copy, copied != 0 ? copied : 1)) {
    return -1;
  }
  std::memcpy(copy, buffer, copied);
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) {
    report_failed("libusb_alloc_transfer");
    std::free(copy);
    return -1;
  }
  if (endpoint != 0) {
    libusb_fill_interrupt_transfer(transfer, slot->handle, endpoint, copy, static_cast<int>(length), usb_callback,
                                   to_user_data(device), write_timeout);
  } else {
    libusb_fill_control_transfer(transfer, slot->handle, copy, usb_callback, to_user_data(device), control_timeout);
  }
  return start_transfer(*slot, transfer);
}

extern "C" int kousb_read_timeout(int device, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t timeout) {
  Device *slot = open_device(device);
  EndpointSide side;
  if (slot == nullptr || !have_buffer(buffer) || !get_endpoint(*slot, endpoint, Side::in, true, length, side)) {
    return -1;
  }
  return transfer_timeout(*slot, endpoint, &side, buffer, length, timeout);
}

extern "C" int kousb_write_timeout(int device, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t timeout) {
  Device *slot = open_device(device);
  if (slot == nullptr || !have_buffer(buffer)) {
    return -1;
  }
  if (endpoint == 0) {
    return control_length(buffer, length) < 0 ? -1 : transfer_timeout(*slot, 0, nullptr, buffer, length, timeout);
  }
  EndpointSide side;
  if (!get_endpoint(*slot, endpoint, Side::out, true, length, side)) {
    return -1;
  }
  return transfer_timeout(*slot, endpoint, &side, buffer, length, timeout);
}

extern "C" int kousb_handle_events(int) {
  if (context == nullptr) {
    return -1;
  }
  timeval zero{0, 0};
  if (const int error = libusb_handle_events_timeout(context, &zero); error != 0) {
    report_library_error("libusb_handle_events_timeout", libusb_strerror(error));
    return -1;
  }
  return 0;
}
