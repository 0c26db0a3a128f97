// The descriptor probe of an open device: the device, string and
// configuration descriptors fetched whole, then each configuration walked
// into the tree of interfaces, alternate settings, endpoints and HID class
// descriptors that kousb_get_usb_descriptors hands out.
#include "usb/kousb_table.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kousb {
namespace {

// Fills the descriptors of a device while it is being opened, by blocking control requests, and
// takes them apart into a tree whose nodes point into the raw configuration bytes. get_descriptors
// sets the order: language id, device descriptor, its strings, raw configurations, then the walk,
// each step reading what earlier ones stored in Device. The walk hands descriptors to the probe
// functions and carries the current interface descriptor between them, because endpoints and HID
// descriptors belong to the interface before them. A failed step returns -1 and leaves its partial
// results in Device, where free_descriptors can release them.
constexpr unsigned int descriptor_timeout = 1000; // ms
constexpr uint8_t hid_class = LIBUSB_CLASS_HID;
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
// Each entry is one type byte followed by a two-byte little-endian length.
constexpr int hid_class_entry = 3;

// Shortest length of each descriptor type whose fields the walk reads: a
// shorter one would make it read past the descriptor.
struct MinimumLength {
  uint8_t type;
  uint8_t length;
};
// Types not listed here pass long_enough. HID descriptors are among them, since their length
// depends on their own count; probe_hid checks it.
constexpr MinimumLength minimum_lengths[] = {
    {LIBUSB_DT_INTERFACE, LIBUSB_DT_INTERFACE_SIZE},
    {LIBUSB_DT_ENDPOINT, LIBUSB_DT_ENDPOINT_SIZE},
};
static_assert(std::size(minimum_lengths) == 2);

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

// Takes ownership of data only on success: after -1 the caller still has to free it. count is the
// number of bytes received, which can be less than the size of the allocation.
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
  // Received into a local buffer first, so that a failed request leaves the stored bytes
  // untouched.
  uint8_t lang[sizeof device.descriptors.lang_id0] = {};
  if (request_descriptor(device, LIBUSB_ENDPOINT_IN, LIBUSB_DT_STRING << 8, 0, lang, sizeof lang) >= 0) {
    std::memcpy(device.descriptors.lang_id0, lang, sizeof lang);
  }
}

int get_device(Device &device) {
  // A reference to the array, not a pointer, so that sizeof gives the 18 bytes to request.
  uint8_t(&data)[18] = device.descriptors.device;
  return request_descriptor(device, LIBUSB_ENDPOINT_IN, LIBUSB_DT_DEVICE << 8, 0, data, sizeof data) < 0 ? -1 : 0;
}

// Fetches one string in the device's first language and files it in others under its value and
// language. get_lang_id_0 has to run before it.
int get_string_descriptor(Device &device, uint8_t index) {
  constexpr uint16_t longest = 255;
  // The descriptor type goes in the high byte and the index in the low one: string 2 gives 0x0302.
  const uint16_t value = static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index);
  // The first two bytes of string descriptor 0 are its length and type, so the first language id
  // starts at byte 2: 09 04 reads as 0x0409.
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
      // A failed realloc leaves the old block allocated, so it is still ours to free.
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
  // Zeroed entries let free_descriptors run after a failure halfway: configurations not yet
  // fetched have null pointers, which free ignores.
  if (!zeroed(descriptors.configurations, count)) {
    return -1;
  }
  for (uint8_t i = 0; i < count; ++i) {
    const uint16_t value = static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | i);
    // The fixed part is read first, only to learn the total length: bytes 22 00 at offset 2 mean
    // that 34 bytes have to be allocated and requested.
    uint8_t head[LIBUSB_DT_CONFIG_SIZE] = {};
    const int head_count = request_descriptor(device, LIBUSB_ENDPOINT_IN, value, 0, head, sizeof head);
    if (head_count < 0) {
      return -1;
    }
    const uint16_t total = le16(head + config_total_length);
    // total has to cover at least the configuration descriptor itself, because the walk starts
    // head[0] bytes into raw.
    if (head_count < LIBUSB_DT_CONFIG_SIZE || head[0] < LIBUSB_DT_CONFIG_SIZE || total < head[0]) {
      report_message("bad descriptor length");
      return -1;
    }
    // A reference into the tree, so the buffer belongs to the descriptors as soon as it is
    // allocated and the error returns below need not free it.
    uint8_t *&raw = descriptors.configurations[i].raw;
    if (!zeroed(raw, total)) {
      return -1;
    }
    const int raw_count = request_descriptor(device, LIBUSB_ENDPOINT_IN, value, 0, raw, total);
    if (raw_count < 0) {
      return -1;
    }
    // The walk takes its bounds from raw and not from head, so the second reply has to repeat the
    // lengths that sized the buffer.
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
  // Settings are found by position, in the order they were appended. This works when an interface
  // lists them as 0, 1, 2; a setting 1 that comes first is refused at its first endpoint, as only
  // one setting is listed by then.
  if (current[interface_alternate] >= interface_entry.nb_alt_settings) {
    report_message("bad alternative interface number");
    return nullptr;
  }
  return &interface_entry.alt_settings[current[interface_alternate]];
}

// Lists an alternate setting and makes it current for the endpoint and HID descriptors that
// follow. current points into raw and not at the list entry, which a later append may move.
int probe_interface(Device &device, usb_configuration &config, const uint8_t *descriptor, const uint8_t *&current) {
  // config.interfaces has exactly this many entries: with 2 interfaces, only numbers 0 and 1 are
  // accepted.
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
  // Set only after the number is checked and the setting is listed; get_interface indexes with it
  // unchecked.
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
  // Endpoint 0 has no entry in the table, which starts at endpoint 1. Address 0x81 is number 1
  // with the direction bit set, so it fills the in side of endpoints[0].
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
    // A report descriptor, type 0x22, is requested with value 0x2200 and the interface number as
    // index.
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
    // Only the first entry with a length is fetched; entries of length 0 are passed over above.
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
    // The order matters: two bytes must remain before the length and type are read, and the length
    // must fit before long_enough lets a probe read fields. A length below 2 is refused, so the
    // walk cannot stall on a zero.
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
    // Unknown types are reported and stepped over by their length, without failing the open.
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

// Needs every raw buffer filled and checked by get_configurations.
int probe_configurations(Device &device) {
  usb_descriptors &descriptors = device.descriptors;
  for (int i = 0; i < descriptors.device[device_num_configurations]; ++i) {
    usb_configuration &config = descriptors.configurations[i];
    // Both names point to the same block, which is freed once, through raw.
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

} // namespace

int get_descriptors(Device &device) {
  get_lang_id_0(device);
  if (get_device(device) != 0) {
    return -1;
  }
  // Three consecutive one-byte string indexes, at offsets 14 to 16; index 0 means that the device
  // has no such string.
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

// Copes with a tree that a failed probe left incomplete. It does not reset the pointers it frees;
// kousb_close clears the whole slot right after.
void free_descriptors(usb_descriptors &descriptors) {
  for (int i = 0; descriptors.configurations != nullptr && i < descriptors.device[device_num_configurations]; ++i) {
    usb_configuration &config = descriptors.configurations[i];
    // The interface count is read from raw, so raw has to be freed after this loop. Interfaces are
    // allocated only once raw is filled, so a non-null array implies a readable count.
    for (int j = 0; config.interfaces != nullptr && j < config.raw[config_num_interfaces]; ++j) {
      usb_interface &interface_entry = config.interfaces[j];
      for (int k = 0; k < interface_entry.nb_alt_settings; ++k) {
        // Frees the array of pointers only: the endpoint descriptors themselves lie in raw.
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

} // namespace kousb

using namespace kousb;

// The result points into the device table: the caller must not free it, and it holds this device's
// descriptors only until kousb_close.
extern "C" const usb_descriptors *kousb_get_usb_descriptors(int device) {
  const Device *slot = open_device(device);
  return slot == nullptr ? nullptr : &slot->descriptors;
}
