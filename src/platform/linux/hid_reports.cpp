#include "hid_reports.hpp"

namespace koplatform {

// As hidclass does, a HID read must have room for a whole input report:
// hidraw would cut a longer report to the buffer and drop the rest.
DWORD HidReports::refusal(bool write, DWORD length) const {
  return !write && length < input_report_length_ ? ERROR_INVALID_USER_BUFFER : ERROR_SUCCESS;
}

// One report per read; the id 0 goes in front, and the report after it.
void HidReports::prepare(Operation &op) {
  Flavour::prepare(op);
  Transfer &t = op.transfer;
  if (!t.write && report_id_prefix_ && t.length > 0) {
    t.buffer[0] = 0;
    ++t.buffer;
    --t.length;
    t.lead = 1;
  }
}

} // namespace koplatform
