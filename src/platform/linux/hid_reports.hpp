// The flavour of a HID report device: a hidraw node, whatever name opened
// it, over the transport of its node (a character device, or the socket that
// plays one). Reads give whole reports of the input report length, as
// hidclass gives them; writes pass through as they are.
#pragma once

#include "hidraw.hpp"
#include "overlapped.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace koplatform {

class HidReports final : public Flavour {
public:
  // `fd` is the node just opened: a packet socket tells each report's real
  // length itself, any other node is read as a hidraw node is.
  HidReports(const HidrawFile &file, int fd);

private:
  DWORD refusal(bool write, DWORD length) const override;
  void prepare(Operation &op) override;
  ssize_t move(const Transport &transport, int fd, Transfer &transfer) override;
  // Makes the report of `length` bytes at `report` (the transfer's buffer or
  // the scratch) a whole input report in the transfer's buffer.
  ssize_t take_report(Transfer &transfer, const char *report, size_t length);

  const std::string node_;
  const bool report_id_prefix_;
  const uint16_t input_report_length_;
  const bool packets_;
  // Room for the longest report, for reads into less (not needed for packets).
  const std::unique_ptr<char[]> scratch_;
  bool cut_reported_ = false;
};

} // namespace koplatform
