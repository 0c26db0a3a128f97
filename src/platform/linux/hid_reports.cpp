#include "hid_reports.hpp"

#include "common/windows/report.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace koplatform {
namespace {

// The longest report a HID device can hand hidraw: the kernel's
// HID_MAX_BUFFER_SIZE. A hidraw read cuts a report to its buffer without a
// word, so only a read with this much room sees a report's real length.
constexpr size_t longest_report = 16384;

// Whether the node keeps each report a packet of its own, whose real length
// recv tells even when it cuts it (MSG_TRUNC).
bool is_packet_socket(int fd) {
  struct stat status {};
  int type = 0;
  socklen_t size = sizeof type;
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
         getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

} // namespace

HidReports::HidReports(const HidrawFile &file, int fd)
    : node_(file.node), report_id_prefix_(file.report_id_prefix), input_report_length_(file.input_report_length),
      packets_(is_packet_socket(fd)),
      scratch_(packets_ || input_report_length_ == 0 ? nullptr
                                                     : std::make_unique_for_overwrite<char[]>(longest_report)) {}

// As hidclass does, a HID read must have room for a whole input report.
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

// A read takes one report, so nothing of it is in the buffer yet; the
// refusal left room for a whole input report there.
ssize_t HidReports::move(const Transport &transport, int fd, Transfer &t) {
  if (t.write || input_report_length_ == 0) {
    return transport.move(fd, t);
  }
  if (packets_) {
    for (;;) {
      const ssize_t length = recv(fd, t.buffer, input_report_length_ - t.lead, MSG_TRUNC);
      if (length > 0) {
        return take_report(t, t.buffer, static_cast<size_t>(length));
      }
      // An empty packet is no report, as the HID core drops empty ones
      // before hidraw sees them; only a hang-up ends the node.
      if (length < 0 || transport.ended(fd, t) != ERROR_SUCCESS) {
        return length;
      }
    }
  }
  char *into = t.length >= longest_report ? t.buffer : scratch_.get();
  const ssize_t length = read(fd, into, longest_report);
  return length > 0 ? take_report(t, into, static_cast<size_t>(length)) : length;
}

ssize_t HidReports::take_report(Transfer &t, const char *report, size_t length) {
  const size_t room = input_report_length_ - t.lead;
  if (report != t.buffer) {
    std::memcpy(t.buffer, report, std::min(length, room));
  }
  if (length < room) {
    std::memset(t.buffer + length, 0, room - length);
  } else if (length > room && !cut_reported_) {
    // Once per handle: a device that always sends long reports sends a thousand a second.
    cut_reported_ = true;
    report_format({}, "%s: a report of %zu bytes cut to the input report length, %u; later ones of this handle "
                      "are cut without a word",
                  node_.c_str(), length + t.lead, unsigned{input_report_length_});
  }
  return static_cast<ssize_t>(room);
}

} // namespace koplatform
