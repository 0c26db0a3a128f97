// The report descriptor parser behind HidD_GetPreparsedData/HidP_GetCaps, on
// arbitrary bytes: no crash, no read outside the input, lengths that a
// report can have.
#include "platform/linux/hid_descriptor.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that a read one past the end is caught.
  const std::vector<uint8_t> descriptor(data, data + size);
  const auto caps = koplatform::hid_parse_report_descriptor(descriptor);
  if (!caps) {
    return 0;
  }
  // A report that exists has its id byte and at least one byte of data.
  for (const uint16_t length : {caps->input_length, caps->output_length, caps->feature_length}) {
    if (length == 1) {
      std::abort();
    }
  }
  // Every collection takes an item byte.
  if (caps->collections > size) {
    std::abort();
  }
  // A long item carries nothing the parser uses: appending one changes nothing.
  std::vector<uint8_t> longer(descriptor);
  longer.insert(longer.end(), {0xFE, 0x01, 0x20, 0x55});
  const auto again = koplatform::hid_parse_report_descriptor(longer);
  if (!again || again->input_length != caps->input_length || again->output_length != caps->output_length ||
      again->feature_length != caps->feature_length || again->collections != caps->collections) {
    std::abort();
  }
  return 0;
}
