// The HID report descriptor parser: it finds the report lengths that Windows
// reports in HIDP_CAPS from the descriptor bytes that sysfs gives for a
// hidraw device. Bytes in, capabilities out; hidraw.hpp reads the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace koplatform {

struct HidDescriptorCaps {
  uint16_t usage = 0; // of the first top-level collection
  uint16_t usage_page = 0;
  // Bytes of the longest report of each kind, the report-id byte included
  // (Windows counts it also when the device has no numbered reports); 0 when
  // the descriptor has no report of that kind.
  uint16_t input_length = 0;
  uint16_t output_length = 0;
  uint16_t feature_length = 0;
  uint16_t collections = 0;
  // Reports carry a report id (a Report ID item is present): hidraw then
  // passes the id byte both ways, otherwise reads come without one.
  bool numbered = false;
};

// The capabilities of a well-formed descriptor; nothing for one that is
// truncated, unbalanced (collections, push/pop), uses report id 0 or mixes
// numbered with unnumbered reports, or describes a report longer than a
// USHORT length can hold. Reads only inside `descriptor`.
std::optional<HidDescriptorCaps> hid_parse_report_descriptor(std::span<const uint8_t> descriptor);

} // namespace koplatform
