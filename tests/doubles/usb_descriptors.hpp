// Descriptor bytes in the USB 2.0 wire format (multi-byte fields little-endian)
// for the simulated devices of the libusb double.
#pragma once

#include "doubles/fake_libusb.hpp"

#include <initializer_list>
#include <string_view>

namespace fake_libusb {

inline void put16(Bytes &bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

struct DeviceFields {
  uint16_t vendor;
  uint16_t product;
  uint8_t configurations = 1;
  uint8_t manufacturer = 0;
  uint8_t product_string = 0;
  uint8_t serial = 0;
};

inline Bytes device_descriptor(const DeviceFields &fields) {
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
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}

inline Bytes string_descriptor(std::string_view text) {
  Bytes bytes = {static_cast<uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
  for (char c : text) {
    put16(bytes, static_cast<uint8_t>(c));
  }
  return bytes;
}

inline Bytes languages(uint16_t language) {
  Bytes bytes = {4, LIBUSB_DT_STRING};
  put16(bytes, language);
  return bytes;
}

// The device most tests use.
constexpr uint16_t vendor = 0x28de;
constexpr uint16_t product = 0x1142;
constexpr uint8_t in_endpoint = 0x81;   // interrupt IN, 64 bytes
constexpr uint8_t out_endpoint = 0x02;  // interrupt OUT, 32 bytes
constexpr uint8_t bulk_endpoint = 0x83; // bulk IN, alternate setting 1 of interface 1
constexpr uint16_t report_length = 101;

// A HID gamepad: interface 0 is HID with the two interrupt endpoints and a
// report descriptor of 101 bytes, interface 1 is vendor-specific with an
// empty alternate setting 0 and a bulk endpoint in setting 1. Strings 1 to 4.
inline DeviceSpec gamepad(uint8_t bus = 1, Bytes ports = {4, 2}) {
  DeviceSpec spec;
  spec.bus = bus;
  spec.ports = std::move(ports);
  spec.device = device_descriptor({vendor, product, 1, 1, 2, 3});
  spec.configurations = {
      configuration_descriptor(2, {interface_descriptor(0, 0, 2, LIBUSB_CLASS_HID, 4), hid_descriptor(report_length),
                                   endpoint_descriptor(in_endpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64),
                                   endpoint_descriptor(out_endpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, 32),
                                   interface_descriptor(1, 0, 0, LIBUSB_CLASS_VENDOR_SPEC),
                                   interface_descriptor(1, 1, 1, LIBUSB_CLASS_VENDOR_SPEC),
                                   endpoint_descriptor(bulk_endpoint, LIBUSB_TRANSFER_TYPE_BULK, 512)})};
  spec.strings = {{0, languages(0x0409)},
                  {1, string_descriptor("Valve")},
                  {2, string_descriptor("Pad")},
                  {3, string_descriptor("0001")},
                  {4, string_descriptor("Controls")}};
  Bytes report(report_length);
  for (size_t i = 0; i < report.size(); ++i) {
    report[i] = static_cast<uint8_t>(i);
  }
  spec.reports = {{0, report}};
  return spec;
}

} // namespace fake_libusb
