// Descriptor bytes in the USB 2.0 wire format (multi-byte fields little-endian)
// for the simulated devices of the libusb double.
#pragma once

#include "fakes/fake_libusb.hpp"

#include <initializer_list>
#include <string_view>

namespace fake_libusb {

// Low byte first: 0x0200 is stored as 0x00, 0x02. The first cast drops the high byte, which the
// shift then supplies.
inline void put16(Bytes &bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// The three string fields are string descriptor indexes; 0 says the device has no such string.
struct DeviceFields {
  uint16_t vendor;
  uint16_t product;
  uint8_t configurations = 1;
  uint8_t manufacturer = 0;
  uint8_t product_string = 0;
  uint8_t serial = 0;
};

inline Bytes device_descriptor(const DeviceFields &fields) {
  // 18 counts the whole descriptor: 2 bytes here, then 2 + 4 + 2 + 2 + 2 + 4 from the appends
  // below.
  Bytes bytes = {18, LIBUSB_DT_DEVICE};
  put16(bytes, 0x0200);
  bytes.insert(bytes.end(), {0, 0, 0, 64});
  put16(bytes, fields.vendor);
  put16(bytes, fields.product);
  put16(bytes, 0x0100);
  bytes.insert(bytes.end(), {fields.manufacturer, fields.product_string, fields.serial, fields.configurations});
  return bytes;
}

inline Bytes interface_descriptor(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t interface_class,
                                  uint8_t string = 0) {
  return {9, LIBUSB_DT_INTERFACE, number, alternate, endpoints, interface_class, 0, 0, string};
}

inline Bytes endpoint_descriptor(uint8_t address, uint8_t attributes, uint16_t max_packet) {
  Bytes bytes = {7, LIBUSB_DT_ENDPOINT, address, attributes};
  put16(bytes, max_packet);
  bytes.push_back(1);
  return bytes;
}

// A HID descriptor listing one report descriptor of the given length.
inline Bytes hid_descriptor(uint16_t report_length) {
  Bytes bytes = {9, LIBUSB_DT_HID, 0x11, 0x01, 0, 1, LIBUSB_DT_REPORT};
  put16(bytes, report_length);
  return bytes;
}

// A configuration descriptor followed by the given descriptors, with its
// wTotalLength computed.
inline Bytes configuration_descriptor(uint8_t interfaces, std::initializer_list<Bytes> parts, uint8_t string = 0) {
  Bytes bytes = {9, LIBUSB_DT_CONFIG, 0, 0, interfaces, 1, string, 0x80, 50};
  for (const Bytes &part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  // The length is known only once the parts are in, so bytes 2 and 3 start as 0 and are set here.
  // An interface (9), a HID (9) and an endpoint descriptor (7) give 9 + 25 = 34.
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}

inline Bytes string_descriptor(std::string_view text) {
  // The length byte counts this header too: "abc" gives 8. It limits text to 126 characters.
  Bytes bytes = {static_cast<uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
  for (char c : text) {
    // The cast keeps a negative char from sign-extending into the high byte.
    put16(bytes, static_cast<uint8_t>(c));
  }
  return bytes;
}

inline Bytes languages(uint16_t language) {
  Bytes bytes = {4, LIBUSB_DT_STRING};
  put16(bytes, language);
  return bytes;
}

} // namespace fake_libusb
