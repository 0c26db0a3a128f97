// The flavour of a HID report device: a hidraw node, whatever name opened
// it, over the transport of its node (a character device, or the socket that
// plays one).
#pragma once

#include "overlapped.hpp"

#include <cstdint>

namespace koplatform {

class HidReports final : public Flavour {
public:
  // The prefix and the length as hidraw_file_at gives them (HidrawFile).
  HidReports(bool report_id_prefix, uint16_t input_report_length)
      : report_id_prefix_(report_id_prefix), input_report_length_(input_report_length) {}

private:
  DWORD refusal(bool write, DWORD length) const override;
  void prepare(Operation &op) override;

  const bool report_id_prefix_;
  const uint16_t input_report_length_;
};

} // namespace koplatform
